#include "res/resources.h"

#include "res/drawing_cache.h"

#include <QCoreApplication>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QThreadPool>
#include <array>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Outside any namespace, as Qt's resource initialiser requires.
static void InitResources() {
    Q_INIT_RESOURCE(ixa_res);
}

namespace {

struct ImageEntry {
    int id;
    const char* path;
    QSize natural; // the drawing's own width and height, known without reading it
};

constexpr std::array<ImageEntry, 22> kImages{{
    {106, ":/ixa/images/tree_gear.svg", {16, 16}},
    {107, ":/ixa/images/tree_pin_change.svg", {16, 16}},
    {108, ":/ixa/images/tree_certificate.svg", {16, 16}},
    {109, ":/ixa/images/tree_refresh.svg", {16, 16}},
    {110, ":/ixa/images/tree_info.svg", {16, 16}},
    {111, ":/ixa/images/tree_public_key.svg", {16, 16}},
    {112, ":/ixa/images/tree_private_key.svg", {16, 16}},
    {113, ":/ixa/images/tree_locked_folder.svg", {16, 16}},
    {114, ":/ixa/images/banner.svg", {681, 85}},
    {128, ":/ixa/images/app_icon.svg", {64, 64}},
    {140, ":/ixa/images/start_picture.svg", {423, 286}},
    {160, ":/ixa/images/tree_pencil.svg", {16, 15}},
    {173, ":/ixa/images/tree_padlock.svg", {16, 16}},
    {174, ":/ixa/images/tree_certificate_group.svg", {16, 16}},
    {175, ":/ixa/images/tree_crossing_arrows.svg", {16, 16}},
    {1049, ":/ixa/images/tree_arrow_right.svg", {16, 16}},
    {1050, ":/ixa/images/tree_key_holder.svg", {16, 16}},
    {1051, ":/ixa/images/tree_warning.svg", {16, 16}},
    {1052, ":/ixa/images/status_valid.svg", {16, 16}},
    {1053, ":/ixa/images/status_expiring.svg", {16, 16}},
    {1054, ":/ixa/images/status_expired.svg", {16, 16}},
    {1055, ":/ixa/images/status_not_yet_valid.svg", {16, 16}},
}};

const ImageEntry* Image(int id) {
    for (const ImageEntry& entry : kImages) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

const char* ImagePath(int id) {
    static const bool initialised = (InitResources(), true);
    (void)initialised;
    const ImageEntry* image = Image(id);
    return image != nullptr ? image->path : nullptr;
}

} // namespace

namespace {

// One parsed drawing per image for the life of the application: an image is parsed once however many
// icons, sizes and pictures are made of it. Made and used on the user-interface thread only, and
// dropped with the application (its post routine), as Qt objects must not outlive it.
class ImageIconEngine;

struct ImageCache {
    std::map<int, std::unique_ptr<QSvgRenderer>> renderers;
    std::map<int, QIcon> icons;
    std::map<int, ImageIconEngine*> engines; // each icon's engine, owned by its icon above
};

ImageCache* g_imageCache = nullptr;

ImageCache& Cache() {
    if (g_imageCache == nullptr) {
        g_imageCache = new ImageCache;
        qAddPostRoutine([] {
            delete g_imageCache;
            g_imageCache = nullptr;
        });
    }
    return *g_imageCache;
}

// The image's drawing, or null when the id names no image or its drawing is broken.
QSvgRenderer* Renderer(int id) {
    const char* path = ImagePath(id);
    if (path == nullptr) {
        return nullptr;
    }
    std::unique_ptr<QSvgRenderer>& renderer = Cache().renderers[id];
    if (!renderer) {
        renderer = std::make_unique<QSvgRenderer>(QString::fromLatin1(path));
    }
    return renderer->isValid() ? renderer.get() : nullptr;
}

QImage Render(QSvgRenderer& renderer, QSize pixels, const QRectF& target) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    return image;
}

// Draws an image at exactly the device size asked for, when asked: a list of icons made at start-up
// costs no drawing until the tree paints, and then only at the one size it shows. Each size drawn is
// kept. The selected look is the normal one (not tinted), as for the originals; the disabled one is
// greyed by Qt.
class ImageIconEngine : public QIconEngine {
public:
    ImageIconEngine(int id, QSize natural) : id_(id), natural_(natural) {}

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        return natural_.scaled(size, Qt::KeepAspectRatio);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        if (mode != QIcon::Normal && mode != QIcon::Selected) {
            // The disabled and active looks are Qt's own, made from the normal drawing as Qt makes
            // them for any icon of pixmaps (greyed when disabled).
            QIcon plain;
            plain.addPixmap(pixmap(size, QIcon::Normal, state));
            return plain.pixmap(size, mode, state);
        }
        const QSize pixels = natural_.scaled(size, Qt::KeepAspectRatio);
        if (pixels.isEmpty()) {
            return {};
        }
        const auto key = std::make_pair(pixels.width(), pixels.height());
        if (const auto found = drawn_.find(key); found != drawn_.end()) {
            return found->second;
        }
        if (const auto ahead = ahead_.find(key); ahead != ahead_.end()) {
            const QImage image = ahead->second.get();
            ahead_.erase(ahead);
            if (!image.isNull()) {
                const QPixmap drawn = QPixmap::fromImage(image);
                drawn_.emplace(key, drawn);
                return drawn;
            }
        }
        QSvgRenderer* renderer = Renderer(id_);
        if (renderer == nullptr) {
            return {};
        }
        const QPixmap drawn = QPixmap::fromImage(Render(*renderer, pixels, QRectF(QPointF(0, 0), QSizeF(pixels))));
        drawn_.emplace(key, drawn);
        return drawn;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap drawn = pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state);
        drawn.setDevicePixelRatio(ratio);
        const QSizeF shown = QSizeF(drawn.size()) / ratio;
        painter->drawPixmap(QRectF(QPointF(rect.x() + (rect.width() - shown.width()) / 2,
                                           rect.y() + (rect.height() - shown.height()) / 2),
                                   shown),
                            drawn, QRectF(drawn.rect()));
    }

    QIconEngine* clone() const override { return new ImageIconEngine(*this); }

    // The drawing at `pixels` that another thread makes; taken by the first pixmap() of that size.
    void ExpectDrawing(QSize pixels, std::shared_future<QImage> drawing) {
        ahead_[std::make_pair(pixels.width(), pixels.height())] = std::move(drawing);
    }
    QString key() const override { return QStringLiteral("ixa-image"); }

private:
    int id_;
    QSize natural_;
    std::map<std::pair<int, int>, QPixmap> drawn_;
    std::map<std::pair<int, int>, std::shared_future<QImage>> ahead_;
};

} // namespace

QSize BitmapSize(int id) {
    // From the table: a size asked for reads no drawing, which is read when it is first drawn.
    const ImageEntry* image = Image(id);
    return image != nullptr ? image->natural : QSize();
}

QPixmap LoadBitmap(int id, QSize size, qreal scale) {
    QSvgRenderer* renderer = Renderer(id);
    if (renderer == nullptr) {
        return {};
    }
    if (size.isEmpty()) {
        size = renderer->defaultSize();
    }
    if (scale <= 0) {
        scale = 1.0;
    }
    const QSize pixels = size * scale;
    QImage image = Render(*renderer, pixels, QRectF(QPointF(0, 0), QSizeF(pixels)));
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(std::move(image));
}

namespace {

QImage RenderPart(QSvgRenderer* renderer, const QRectF& part, QSize pixels) {
    if (renderer == nullptr || pixels.isEmpty() || part.isEmpty()) {
        return {};
    }
    // The whole drawing, scaled so that `part` of it fills the image; the rest falls outside.
    const QSizeF natural(renderer->defaultSize());
    const qreal sx = pixels.width() / part.width();
    const qreal sy = pixels.height() / part.height();
    return Render(*renderer, pixels,
                  QRectF(-part.x() * sx, -part.y() * sy, natural.width() * sx, natural.height() * sy));
}

} // namespace

QImage RenderBitmapPart(int id, const QRectF& part, QSize pixels) {
    return RenderPart(Renderer(id), part, pixels);
}

namespace {

// Part `part` of image `id` drawn at `pixels` on any thread, the whole image when `part` is null: read
// back from the drawings kept by an earlier run when there is one of exactly this, else drawn from a
// drawing read for this call alone and then kept, on Qt's pool, for the next run.
QImage DrawOnAnyThread(int id, const QRectF& part, QSize pixels) {
    const char* path = ImagePath(id);
    if (path == nullptr || pixels.isEmpty() || (!part.isNull() && part.isEmpty())) {
        return {};
    }
    QFile file(QString::fromLatin1(path));
    DrawingRequest request{id, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), part, pixels};
    if (QImage kept = KeptDrawing(request); !kept.isNull()) {
        return kept;
    }
    QSvgRenderer renderer(request.source);
    if (!renderer.isValid()) {
        return {};
    }
    QImage drawn = part.isNull() ? Render(renderer, pixels, QRectF(QPointF(0, 0), QSizeF(pixels)))
                                 : RenderPart(&renderer, part, pixels);
    StartOnQtPool([request = std::move(request), drawn] { KeepDrawing(request, drawn); });
    return drawn;
}

} // namespace

QImage RenderBitmapPartOnAnyThread(int id, const QRectF& part, QSize pixels) {
    return part.isNull() ? QImage() : DrawOnAnyThread(id, part, pixels);
}

QIcon LoadIcon(int id) {
    ImageCache& cache = Cache();
    if (const auto found = cache.icons.find(id); found != cache.icons.end()) {
        return found->second;
    }
    const QSize natural = BitmapSize(id);
    if (natural.isEmpty()) {
        return {};
    }
    auto* engine = new ImageIconEngine(id, natural);
    const QIcon icon(engine);
    cache.icons.emplace(id, icon);
    cache.engines.emplace(id, engine);
    return icon;
}

void StartOnQtPool(std::function<void()> work) {
    static std::mutex queueMutex;
    static std::deque<std::function<void()>> queue;
    {
        std::lock_guard lock(queueMutex);
        queue.push_back(std::move(work));
    }
    // One task for each piece of work; each takes the oldest waiting.
    QThreadPool::globalInstance()->start([] {
        std::function<void()> next;
        {
            std::lock_guard lock(queueMutex);
            next = std::move(queue.front());
            queue.pop_front();
        }
        next();
    });
}

DrawingsAhead DrawIconsAhead(const std::vector<int>& ids, QSize pixels) {
    std::vector<std::pair<int, std::shared_ptr<std::promise<QImage>>>> drawings;
    std::vector<std::shared_future<QImage>> made;
    for (int id : ids) {
        const QSize natural = BitmapSize(id);
        if (natural.isEmpty()) {
            continue;
        }
        LoadIcon(id);
        const QSize shape = natural.scaled(pixels, Qt::KeepAspectRatio);
        auto drawing = std::make_shared<std::promise<QImage>>();
        made.push_back(drawing->get_future().share());
        Cache().engines.at(id)->ExpectDrawing(shape, made.back());
        drawings.emplace_back(id, std::move(drawing));
    }
    if (!drawings.empty()) {
        StartOnQtPool([drawings = std::move(drawings), pixels] {
            for (const auto& [id, drawing] : drawings) {
                drawing->set_value(
                    DrawOnAnyThread(id, QRectF(), BitmapSize(id).scaled(pixels, Qt::KeepAspectRatio)));
            }
        });
    }
    return DrawingsAhead(std::move(made));
}

QString LoadStringResource(int id) {
    switch (id) {
    case 101:
        return QStringLiteral("&About");
    default:
        return {};
    }
}
