#include "res/resources.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <array>

// Outside any namespace, as Qt's resource initialiser requires.
static void InitResources() {
    Q_INIT_RESOURCE(ixa_res);
}

namespace {

struct ImageEntry {
    int id;
    const char* path;
};

constexpr std::array<ImageEntry, 18> kImages{{
    {106, ":/ixa/images/tree_gear.svg"},
    {107, ":/ixa/images/tree_pin_change.svg"},
    {108, ":/ixa/images/tree_certificate.svg"},
    {109, ":/ixa/images/tree_refresh.svg"},
    {110, ":/ixa/images/tree_info.svg"},
    {111, ":/ixa/images/tree_public_key.svg"},
    {112, ":/ixa/images/tree_private_key.svg"},
    {113, ":/ixa/images/tree_locked_folder.svg"},
    {114, ":/ixa/images/banner.svg"},
    {128, ":/ixa/images/app_icon.svg"},
    {140, ":/ixa/images/start_picture.svg"},
    {160, ":/ixa/images/tree_pencil.svg"},
    {173, ":/ixa/images/tree_padlock.svg"},
    {174, ":/ixa/images/tree_certificate_group.svg"},
    {175, ":/ixa/images/tree_crossing_arrows.svg"},
    {1049, ":/ixa/images/tree_arrow_right.svg"},
    {1050, ":/ixa/images/tree_key_holder.svg"},
    {1051, ":/ixa/images/tree_warning.svg"},
}};

const char* ImagePath(int id) {
    static const bool initialised = (InitResources(), true);
    (void)initialised;
    for (const ImageEntry& entry : kImages) {
        if (entry.id == id) {
            return entry.path;
        }
    }
    return nullptr;
}

} // namespace

QSize BitmapSize(int id) {
    const char* path = ImagePath(id);
    if (path == nullptr) {
        return {};
    }
    return QSvgRenderer(QString::fromLatin1(path)).defaultSize();
}

QPixmap LoadBitmap(int id, QSize size, qreal scale) {
    const char* path = ImagePath(id);
    if (path == nullptr) {
        return {};
    }
    QSvgRenderer renderer(QString::fromLatin1(path));
    if (!renderer.isValid()) {
        return {};
    }
    if (size.isEmpty()) {
        size = renderer.defaultSize();
    }
    if (scale <= 0) {
        scale = 1.0;
    }
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
    }
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(std::move(image));
}

QIcon LoadIcon(int id) {
    const QSize natural = BitmapSize(id);
    if (natural.isEmpty()) {
        return {};
    }
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        const QPixmap pixmap = LoadBitmap(id, natural.scaled(side, side, Qt::KeepAspectRatio));
        icon.addPixmap(pixmap, QIcon::Normal);
        icon.addPixmap(pixmap, QIcon::Selected); // drawn as it is on a selected item, not tinted
    }
    return icon;
}

QString LoadStringResource(int id) {
    switch (id) {
    case 101:
        return QStringLiteral("&About");
    default:
        return {};
    }
}
