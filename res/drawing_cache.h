// Drawings kept from one run to the next: a large image drawn at start-up (the window's pictures, the
// tree's images) is read back from a file instead of being drawn again when the same drawing is asked for.
//
// Each image has one file, "<id>.drawing", in $XDG_CACHE_HOME/ixa-admintool (or ~/.cache/ixa-admintool),
// made owner-only when missing. The file holds the pixels behind a short header that names what they are
// a drawing of: the size in pixels, and a digest over the image's source, the part of it drawn, the size
// and the version of Qt that drew it. A file is taken only when it is the user's own regular file (never
// through a link) of exactly the expected length whose header matches the request; anything else is
// passed over, and the next drawing replaces it. Nothing here shows or reports anything: a cache that
// cannot be read or written costs a drawing, nothing more.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <string>

// One drawing as it is asked for: image `id` made from the source bytes `source`, its part `part` (in the
// image's natural pixels) drawn to fill `pixels`.
struct DrawingRequest {
    int id = 0;
    QByteArray source;
    QRectF part;
    QSize pixels;
};

// The folder of kept drawings, made when missing; empty when there is no home for it (no absolute
// $XDG_CACHE_HOME or $HOME), or when what stands there is not a folder of the user's closed to others.
// Worked out once per process.
const std::string& DrawingCacheFolder();

// What DrawingCacheFolder() answers, worked out now from the environment as it stands (for tests).
std::string FindDrawingCacheFolder();

// The file that keeps the drawing of image `id`, or empty without a folder.
std::string DrawingCacheFile(int id);

// The kept drawing for exactly this request, or a null image.
QImage KeptDrawing(const DrawingRequest& request);

// Keeps `image`, the drawing made for `request`, in place of whatever image `request.id` kept before.
// The file is replaced whole or not at all.
void KeepDrawing(const DrawingRequest& request, const QImage& image);
