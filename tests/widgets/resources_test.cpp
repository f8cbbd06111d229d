// The images and strings by id.
#include "res/resources.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// True when the image has drawn (not transparent) pixels in at least half of its rows.
bool Drawn(const QImage& image) {
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() > 0) {
                ++rows;
                break;
            }
        }
    }
    return rows * 2 >= image.height();
}

TEST(Resources, EveryImageLoadsAtItsSize) {
    const std::pair<int, QSize> images[] = {
        {106, {16, 16}},  {160, {16, 15}},   {107, {16, 16}},  {175, {16, 16}},  {173, {16, 16}},
        {1050, {16, 16}}, {1049, {16, 16}},  {108, {16, 16}},  {109, {16, 16}},  {110, {16, 16}},
        {114, {681, 85}}, {140, {423, 286}}, {128, {64, 64}},  {174, {16, 16}},  {113, {16, 16}},
        {112, {16, 16}},  {111, {16, 16}},   {1051, {16, 16}}, {1052, {16, 16}}, {1053, {16, 16}},
        {1054, {16, 16}}, {1055, {16, 16}},
    };
    for (const auto& [id, size] : images) {
        SCOPED_TRACE(id);
        EXPECT_EQ(BitmapSize(id), size);
        const QPixmap bitmap = LoadBitmap(id);
        ASSERT_FALSE(bitmap.isNull());
        EXPECT_EQ(bitmap.size(), size);
        EXPECT_TRUE(Drawn(bitmap.toImage()));
        EXPECT_EQ(LoadBitmap(id, {32, 30}).size(), QSize(32, 30));
    }
    EXPECT_TRUE(LoadBitmap(4242).isNull());
    EXPECT_TRUE(LoadIcon(4242).isNull());

    // The banner runs from light grey on the left to dark grey on the right.
    const QImage banner = LoadBitmap(114).toImage();
    EXPECT_GT(banner.pixelColor(4, 4).lightness(), banner.pixelColor(676, 4).lightness() + 60);

    const QIcon icon = LoadIcon(128);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixmap(QSize(64, 64)).size(), QSize(64, 64));
    EXPECT_EQ(LoadStringResource(101), QStringLiteral("&About"));
    EXPECT_TRUE(LoadStringResource(4242).isEmpty());
}

// An icon drawn ahead on Qt's pool shows, at the size it was drawn for, what it would have drawn itself;
// an id that names no image is passed over.
TEST(Resources, IconsDrawnAheadShowTheirOwnDrawing) {
    const QSize asked(40, 40);
    const DrawingsAhead ahead = DrawIconsAhead({160, 1049, 4242}, asked);
    ahead.Wait();
    for (const int id : {160, 1049}) {
        SCOPED_TRACE(id);
        const QSize shape = BitmapSize(id).scaled(asked, Qt::KeepAspectRatio);
        EXPECT_EQ(LoadIcon(id).pixmap(asked).toImage(), LoadBitmap(id, shape).toImage());
    }
}

// An icon is made once per image and drawn at each size asked for, at that very size; the part of an
// image drawn for a picture is the part asked for, filling the pixels asked for.
TEST(Resources, IconsAreSharedAndDrawnAtTheSizeShown) {
    const QIcon first = LoadIcon(128);
    EXPECT_EQ(LoadIcon(128).cacheKey(), first.cacheKey());
    EXPECT_NE(LoadIcon(108).cacheKey(), first.cacheKey());
    for (const int side : {16, 20, 24, 48}) {
        const QPixmap drawn = first.pixmap(QSize(side, side));
        EXPECT_EQ(drawn.size(), QSize(side, side));
        EXPECT_TRUE(Drawn(drawn.toImage())) << side;
    }
    EXPECT_EQ(LoadIcon(160).actualSize(QSize(32, 32)), QSize(32, 30)) << "the pencil keeps its 16x15 shape";
    EXPECT_EQ(first.pixmap(QSize(24, 24), QIcon::Selected).toImage(), first.pixmap(QSize(24, 24)).toImage())
        << "selected items show the image untinted";
    EXPECT_NE(first.pixmap(QSize(24, 24), QIcon::Disabled).toImage(), first.pixmap(QSize(24, 24)).toImage())
        << "a disabled tree greys its images";

    // The banner's left half drawn into 100x40 pixels shows what the whole banner at 200x40 shows there,
    // and its left end is lighter than the banner's right end.
    const QImage half = RenderBitmapPart(114, QRectF(0, 0, 340, 85), QSize(100, 40));
    ASSERT_EQ(half.size(), QSize(100, 40));
    const QImage whole = LoadBitmap(114, QSize(200, 40)).toImage();
    EXPECT_NEAR(half.pixelColor(50, 20).lightness(), whole.pixelColor(50, 20).lightness(), 12)
        << "the same point of the banner";
    EXPECT_GT(half.pixelColor(2, 20).lightness(), whole.pixelColor(197, 20).lightness() + 30);
    EXPECT_TRUE(RenderBitmapPart(4242, QRectF(0, 0, 1, 1), QSize(4, 4)).isNull());
}

// The certificate tree's images tell their items apart by colour: the ids must not be swapped.
TEST(Resources, CertificateTreeImagesHaveTheirColours) {
    // Opaque pixels that are clearly red, clearly teal, or grey (no channel far from the others).
    struct Counts {
        int red = 0;
        int teal = 0;
        int grey = 0;
    };
    const auto count = [](int id) {
        Counts counts;
        const QImage image = LoadBitmap(id).toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 200) {
                    continue;
                }
                counts.red += c.red() > c.green() + 80 && c.red() > c.blue() + 80;
                counts.teal += c.green() > c.red() + 60 && c.blue() > c.red() + 60;
                counts.grey += std::abs(c.red() - c.green()) < 16 && std::abs(c.green() - c.blue()) < 16;
            }
        }
        return counts;
    };
    const Counts group = count(174), folder = count(113), privateKey = count(112), publicKey = count(111),
                 leaf = count(108);
    EXPECT_GT(group.teal, leaf.teal + 20);
    EXPECT_GT(folder.grey, 40);
    EXPECT_GT(folder.grey, folder.teal);
    EXPECT_GT(privateKey.red, 20);
    EXPECT_EQ(privateKey.teal, 0);
    EXPECT_GT(publicKey.teal, 20);
    EXPECT_EQ(publicKey.red, 0);
}

} // namespace
