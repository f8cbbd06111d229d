#include "res/drawing_cache.h"

#include "base/file_writer.h"
#include "base/own_folder.h"
#include "base/regular_file.h"

#include <QCryptographicHash>
#include <QtGlobal>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr std::array<char, 8> kMagic{'I', 'X', 'A', 'D', 'R', 'A', 'W', '1'};
constexpr QImage::Format kFormat = QImage::Format_ARGB32_Premultiplied;

// The header before the pixels: a multiple of 16 bytes, so that the pixels read behind it stay aligned.
struct Header {
    std::array<char, 8> magic;
    std::uint32_t width;
    std::uint32_t height;
    std::array<char, 32> digest;
};
static_assert(sizeof(Header) == 48 && sizeof(Header) % 16 == 0);

// Larger drawings are not kept: no window of ours has a picture of this size.
constexpr qint64 kMaxPixels = 16 * 1024 * 1024;

} // namespace

std::string FindDrawingCacheFolder() {
    std::string base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.cache";
    } else {
        return {};
    }
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    std::string folder = base + "/ixa-admintool";
    return MakeOwnFolder(folder, OthersMay::Enter) ? folder : std::string();
}

namespace {

Header HeaderFor(const DrawingRequest& request) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto add = [&hash](const auto& value) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&value), sizeof value));
    };
    add(request.id);
    add(static_cast<qint64>(request.source.size()));
    hash.addData(request.source);
    for (qreal edge : {request.part.x(), request.part.y(), request.part.width(), request.part.height()}) {
        add(edge);
    }
    add(request.pixels.width());
    add(request.pixels.height());
    add(static_cast<int>(kFormat));
    hash.addData(QByteArrayView(qVersion()));

    Header header{};
    header.magic = kMagic;
    header.width = static_cast<std::uint32_t>(request.pixels.width());
    header.height = static_cast<std::uint32_t>(request.pixels.height());
    const QByteArray digest = hash.result();
    std::memcpy(header.digest.data(), digest.constData(), header.digest.size());
    return header;
}

// The length of the file for this request, or 0 when such a drawing is not kept.
std::size_t FileSize(const DrawingRequest& request) {
    const qint64 pixels = qint64(request.pixels.width()) * request.pixels.height();
    if (request.pixels.isEmpty() || pixels > kMaxPixels) {
        return 0;
    }
    return sizeof(Header) + static_cast<std::size_t>(pixels) * 4;
}

} // namespace

const std::string& DrawingCacheFolder() {
    static const std::string folder = FindDrawingCacheFolder();
    return folder;
}

std::string DrawingCacheFile(int id) {
    const std::string& folder = DrawingCacheFolder();
    return folder.empty() ? std::string() : folder + "/" + std::to_string(id) + ".drawing";
}

QImage KeptDrawing(const DrawingRequest& request) {
    const std::string path = DrawingCacheFile(request.id);
    const std::size_t size = FileSize(request);
    if (path.empty() || size == 0) {
        return {};
    }
    FileReadOptions options;
    options.limit = size;
    options.refuseLinks = true;
    options.ownFilesOnly = true;
    FileReadResult file = ReadRegularFile(path, options);
    const Header expected = HeaderFor(request);
    if (!file.ok() || file.bytes.size() != size ||
        std::memcmp(file.bytes.data(), &expected, sizeof expected) != 0) {
        return {};
    }
    // The image keeps the bytes read and shows the pixels behind the header where they lie.
    auto* bytes = new std::string(std::move(file.bytes));
    return QImage(
        reinterpret_cast<uchar*>(bytes->data()) + sizeof(Header), request.pixels.width(),
        request.pixels.height(), request.pixels.width() * 4, kFormat,
        [](void* held) { delete static_cast<std::string*>(held); }, bytes);
}

void KeepDrawing(const DrawingRequest& request, const QImage& image) {
    const std::string path = DrawingCacheFile(request.id);
    const std::size_t size = FileSize(request);
    if (path.empty() || size == 0 || image.size() != request.pixels || image.format() != kFormat) {
        return;
    }
    const Header header = HeaderFor(request);
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.reserve(size);
    const auto row = static_cast<std::size_t>(image.width()) * 4;
    for (int y = 0; y < image.height(); ++y) {
        bytes.append(reinterpret_cast<const char*>(image.constScanLine(y)), row);
    }
    RemoveStrayTemporaries(path); // left by a run killed while it kept a drawing
    WriteFileReplacing(path, bytes);
}
