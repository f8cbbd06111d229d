// The picture control: the bitmap stretched over the control without its last column and row, and drawn
// ahead on another thread.
#include "res/resources.h"
#include "tests/widgets/gui_test_support.h"
#include "widgets/bitmap_picture.h"

#include <QPainter>
#include <gtest/gtest.h>

namespace {

TEST(BitmapPicture, ShowsTheBitmapWithoutItsLastColumnAndRow) {
    EXPECT_EQ(CBitmapPicture::SourceRect(QSize(681, 85)), QRectF(0, 0, 680, 84));

    QImage bitmap(4, 4, QImage::Format_RGB32);
    bitmap.fill(Qt::blue);
    for (int i = 0; i < 4; ++i) {
        bitmap.setPixelColor(3, i, Qt::red);
        bitmap.setPixelColor(i, 3, Qt::red);
    }
    CBitmapPicture picture;
    picture.resize(37, 23);
    picture.SetBitmap(QPixmap::fromImage(bitmap));
    EXPECT_EQ(picture.BitmapSize(), QSize(4, 4));

    const QImage shown = Render(&picture);
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            ASSERT_EQ(shown.pixelColor(x, y), QColor(Qt::blue)) << x << "," << y;
        }
    }
}

TEST(BitmapPicture, ButtonFaceWithoutBitmapAndFailedLoadsKeepThePicture) {
    CBitmapPicture picture;
    picture.resize(20, 10);
    EXPECT_EQ(picture.ResourceId(), -1);
    EXPECT_EQ(Render(&picture).pixelColor(10, 5), picture.palette().color(QPalette::Button));

    picture.SetBitmapResource(4242); // no such image: the id is kept, nothing else changes
    EXPECT_EQ(picture.ResourceId(), 4242);
    EXPECT_FALSE(picture.HasBitmap());

    picture.SetBitmapResource(114);
    EXPECT_TRUE(picture.HasBitmap());
    EXPECT_EQ(picture.BitmapSize(), QSize(681, 85));
    picture.SetBitmapResource(4243);
    EXPECT_EQ(picture.ResourceId(), 4243);
    EXPECT_EQ(picture.BitmapSize(), QSize(681, 85));
    EXPECT_NE(Render(&picture).pixelColor(10, 5), picture.palette().color(QPalette::Button));
}

// A picture drawn ahead on another thread shows what one drawn when painted shows, pixel for pixel; drawn
// ahead at a size it no longer has, or for an image it no longer shows, it is drawn anew.
TEST(BitmapPicture, DrawnAheadShowsWhatAPaintDraws) {
    const auto paintedNow = [](int id) {
        CBitmapPicture picture;
        picture.resize(300, 110);
        picture.SetBitmapResource(id);
        return Render(&picture);
    };
    const QImage banner = paintedNow(114);
    const QImage startPicture = paintedNow(140);

    CBitmapPicture ahead;
    ahead.resize(300, 110);
    ahead.SetBitmapResource(114);
    ahead.DrawAhead();
    EXPECT_EQ(Render(&ahead), banner);

    CBitmapPicture resized;
    resized.resize(120, 30);
    resized.SetBitmapResource(114);
    resized.DrawAhead();
    resized.resize(300, 110);
    EXPECT_EQ(Render(&resized), banner);

    CBitmapPicture replaced;
    replaced.resize(300, 110);
    replaced.SetBitmapResource(114);
    replaced.DrawAhead();
    replaced.SetBitmapResource(140);
    EXPECT_EQ(Render(&replaced), startPicture);

    EXPECT_TRUE(RenderBitmapPartOnAnyThread(4242, QRectF(0, 0, 1, 1), QSize(4, 4)).isNull());
}

} // namespace
