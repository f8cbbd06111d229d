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
        {106, {16, 16}},  {160, {16, 15}},   {107, {16, 16}},  {175, {16, 16}}, {173, {16, 16}},
        {1050, {16, 16}}, {1049, {16, 16}},  {108, {16, 16}},  {109, {16, 16}}, {110, {16, 16}},
        {114, {681, 85}}, {140, {423, 286}}, {128, {64, 64}},  {174, {16, 16}}, {113, {16, 16}},
        {112, {16, 16}},  {111, {16, 16}},   {1051, {16, 16}},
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
