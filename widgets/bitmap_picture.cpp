#include "widgets/bitmap_picture.h"

#include "res/dialog_template.h"
#include "res/resources.h"

#include <QEvent>
#include <QPainter>
#include <memory>

CBitmapPicture::CBitmapPicture(QWidget* parent) : QWidget(parent) {}

CBitmapPicture::~CBitmapPicture() {
    DropDrawnAhead();
}

void CBitmapPicture::DropDrawnAhead() {
    if (m_drawnAhead.valid()) {
        m_drawnAhead.wait();
        m_drawnAhead = {};
    }
}

QRectF CBitmapPicture::SourceRect(QSize bitmapSize) {
    return {0.0, 0.0, std::max(0, bitmapSize.width() - 1) * 1.0, std::max(0, bitmapSize.height() - 1) * 1.0};
}

void CBitmapPicture::SetBitmapResource(int id) {
    m_resourceId = id;
    const QSize natural = ::BitmapSize(id);
    if (natural.isEmpty()) {
        return;
    }
    // Drawn when painted, at the control's size in device pixels: no finer drawing to shrink, no copy.
    m_bitmap = QPixmap();
    DropDrawnAhead();
    m_drawnId = id;
    m_bitmapSize = natural;
    update();
}

void CBitmapPicture::DrawAhead() {
    if (m_drawnId <= 0) {
        return;
    }
    DropDrawnAhead();
    const QSize pixels = (QSizeF(size()) * devicePixelRatioF()).toSize();
    auto drawing = std::make_shared<std::promise<QImage>>();
    m_drawnAhead = drawing->get_future();
    StartOnQtPool([drawing, id = m_drawnId, part = SourceRect(m_bitmapSize), pixels] {
        drawing->set_value(RenderBitmapPartOnAnyThread(id, part, pixels));
    });
}

void CBitmapPicture::SetBitmap(const QPixmap& bitmap) {
    if (bitmap.isNull()) {
        return;
    }
    m_drawnId = 0;
    DropDrawnAhead();
    const qreal scale = bitmap.devicePixelRatio();
    const QSize natural = (QSizeF(bitmap.size()) / scale).toSize();
    const QRectF source = SourceRect(natural);
    m_bitmap = bitmap.copy(QRectF(source.topLeft() * scale, source.size() * scale).toRect());
    m_bitmapSize = natural;
    update();
}

void CBitmapPicture::SetText(const QString& text) {
    m_text = text;
    update();
}

void CBitmapPicture::SetTextStyle(std::uint32_t controlStyle) {
    m_textStyle = controlStyle;
    update();
}

void CBitmapPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (m_drawnId > 0) {
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = (QSizeF(size()) * ratio).toSize();
        if (m_bitmap.isNull() || m_bitmap.size() != pixels) {
            QImage drawn;
            if (m_drawnAhead.valid()) {
                drawn = m_drawnAhead.get();
            }
            if (drawn.size() != pixels) {
                drawn = RenderBitmapPart(m_drawnId, SourceRect(m_bitmapSize), pixels);
            }
            drawn.setDevicePixelRatio(ratio);
            // Taken as drawn: Qt would otherwise search the whole picture for transparent pixels and,
            // finding none, copy it into an opaque format, two passes over it at each first paint.
            m_bitmap = QPixmap::fromImage(std::move(drawn), Qt::NoOpaqueDetection);
        }
    }
    if (m_bitmap.isNull()) {
        painter.fillRect(rect(), palette().color(QPalette::Button));
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRectF(rect()), m_bitmap, QRectF(m_bitmap.rect()));
    }
    if (m_text.isEmpty()) {
        return;
    }
    int flags = Qt::TextSingleLine;
    flags |= (m_textStyle & ControlStyle::CenterImage) ? Qt::AlignVCenter : Qt::AlignTop;
    if (m_textStyle & ControlStyle::Center) {
        flags |= Qt::AlignHCenter;
    } else if (m_textStyle & ControlStyle::Right) {
        flags |= Qt::AlignRight;
    } else {
        flags |= Qt::AlignLeft;
    }
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), flags, m_text);
}

void CBitmapPicture::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // New system colours: load the bitmap again, as it may be drawn in them.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) &&
        m_resourceId > 0) {
        SetBitmapResource(m_resourceId);
    }
}
