// Images and strings of the tool, addressed by their numeric ids.
//
//   id     image                                   natural size
//   106    tree: grey gear                         16x16
//   107    tree: teal padlock in circling arrows   16x16
//   108    tree: grey certificate with a seal      16x16
//   109    tree: two grey circling arrows          16x16
//   110    tree: grey letter i in a circle         16x16
//   111    tree: teal key (public key)             16x16
//   112    tree: key in red outline (private key)  16x16
//   113    tree: grey folder with a padlock        16x16
//   114    banner of the main window               681x85
//   128    application icon                        64x64
//   140    start page picture                      423x286
//   160    tree: teal pencil                       16x15
//   173    tree: teal padlock                      16x16
//   174    tree: teal certificate with a seal      16x16
//   175    tree: two teal crossing arrows          16x16
//   1049   tree: teal arrow bending to the right   16x16
//   1050   tree: teal figure holding a key         16x16
//   1051   tree: amber warning triangle            16x16   (ours: a key container that is not whole)
//   1052   status: green disc with a tick          16x16   (ours: the viewer's valid certificate)
//   1053   status: amber disc with a clock         16x16   (ours: a certificate that expires soon)
//   1054   status: red disc with a cross           16x16   (ours: an expired certificate)
//   1055   status: grey disc with an hourglass     16x16   (ours: a certificate not valid yet)
//
// The images are SVG drawings compiled into the program; where the originals used red as the
// transparent colour, ours are simply transparent. A QGuiApplication must exist before any image loads,
// and images are loaded on its thread only, but for RenderBitmapPartOnAnyThread: each drawing is parsed
// once, when it is first drawn, and kept until the application ends.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>
#include <functional>
#include <future>
#include <vector>

// The image with this id rendered at `size`, or at its natural size when `size` is empty; `scale` is
// the device pixel ratio to render for. A null pixmap when the id names no image.
QPixmap LoadBitmap(int id, QSize size = {}, qreal scale = 1.0);

// The image's natural size in pixels, or an empty size when the id names no image. Reads no drawing.
QSize BitmapSize(int id);

// The part `part` (in the image's natural pixels) of image `id`, drawn to fill `pixels` exactly. A
// null image when the id names no image or a size is empty.
QImage RenderBitmapPart(int id, const QRectF& part, QSize pixels);

// RenderBitmapPart for any thread: the drawing is read for this call alone, neither taken from nor kept
// in the cache of the application's thread. What it draws is kept between runs (res/drawing_cache.h), and
// read back instead of drawn when exactly the same is asked for again. Text in a drawing needs the
// application object to exist.
QImage RenderBitmapPartOnAnyThread(int id, const QRectF& part, QSize pixels);

// An icon of the image with this id, drawn sharp at whatever size it is shown, each size once. Every
// call for one id gives the same icon. Null for unknown ids.
QIcon LoadIcon(int id);

// Runs `work` on a thread of Qt's global pool, as QThreadPool::start does, but hands it over through a queue
// of ours under a std::mutex. The pool hands its tasks over under a lock of its own that ThreadSanitizer
// cannot see, so whatever the work reads of what its caller made would otherwise look unordered.
void StartOnQtPool(std::function<void()> work);

// Drawings being made on another thread; the destructor waits for them, so that none outlives the
// application whose fonts and pool it uses.
class DrawingsAhead {
public:
    DrawingsAhead() = default;
    explicit DrawingsAhead(std::vector<std::shared_future<QImage>> drawings)
        : drawings_(std::move(drawings)) {}
    DrawingsAhead(DrawingsAhead&&) = default;
    DrawingsAhead& operator=(DrawingsAhead&& other) noexcept {
        Wait();
        drawings_ = std::move(other.drawings_);
        return *this;
    }
    ~DrawingsAhead() { Wait(); }
    void Wait() const {
        for (const std::shared_future<QImage>& drawing : drawings_) {
            drawing.wait();
        }
    }

private:
    std::vector<std::shared_future<QImage>> drawings_;
};

// Starts drawing the icons of these images (LoadIcon) at `pixels` on one task of Qt's global pool, so
// that each icon's first paint at that size finds its drawing made; the drawings are kept between runs
// like RenderBitmapPartOnAnyThread's. Ids that name no image are passed over. Run on the application's
// thread; keep what it returns while the application lives.
[[nodiscard]] DrawingsAhead DrawIconsAhead(const std::vector<int>& ids, QSize pixels);

// The string resource with this id (101: "&About"), or an empty string.
QString LoadStringResource(int id);
