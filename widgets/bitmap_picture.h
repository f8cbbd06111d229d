// CBitmapPicture: a static control that shows a bitmap stretched over its whole area.
//
// The bitmap's last column and row are left out: the picture shows the source rectangle
// (0, 0, width - 1, height - 1) of the bitmap (SourceRect), stretched to the control. Without a bitmap
// the control shows the button-face colour. A text, if any, is drawn over the picture on one line,
// aligned by the control's static styles.
#pragma once

#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <future>

class CBitmapPicture : public QWidget {
    Q_OBJECT
public:
    explicit CBitmapPicture(QWidget* parent = nullptr);
    ~CBitmapPicture() override;

    // Loads image `id` (res/resources.h) and shows it. The id is remembered even when the load fails;
    // a failed load keeps what the control showed before.
    void SetBitmapResource(int id);
    // Starts drawing the image of SetBitmapResource at the control's present size on a thread of Qt's
    // global pool, so that the first paint at that size finds it drawn; a paint at another size draws it
    // itself. Run from a thread of that pool, Qt's raster engine fills on that one thread instead of
    // handing each large fill out to the pool's threads and waiting for them.
    void DrawAhead();
    // Shows `bitmap` (not from the resources); the remembered id stays.
    void SetBitmap(const QPixmap& bitmap);

    int ResourceId() const { return m_resourceId; }
    bool HasBitmap() const { return m_drawnId > 0 || !m_bitmap.isNull(); }
    // Size of the bitmap in pixels at its natural size; empty without a bitmap.
    QSize BitmapSize() const { return m_bitmapSize; }

    // The part of a bitmap of `bitmapSize` that the picture shows.
    static QRectF SourceRect(QSize bitmapSize);

    // Text drawn over the picture, and its alignment (ControlStyle::Center, Right, CenterImage bits).
    void SetText(const QString& text);
    QString Text() const { return m_text; }
    void SetTextStyle(std::uint32_t controlStyle);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The shown part, the source rectangle: drawn from image m_drawnId at the control's device size when
    // there is one (again when that size changes), else cut once from the bitmap given.
    QPixmap m_bitmap;
    int m_drawnId = 0;
    // DrawAhead's drawing, until a paint takes it. Waited for before it is dropped, so that no drawing
    // outlives its control, and so the application.
    std::future<QImage> m_drawnAhead;
    void DropDrawnAhead();
    QSize m_bitmapSize; // natural size of the whole bitmap
    int m_resourceId = -1;
    QString m_text;
    std::uint32_t m_textStyle = 0;
};
