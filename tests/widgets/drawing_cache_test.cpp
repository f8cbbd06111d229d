// Drawings kept from one run to the next: read back only when they are exactly what is asked for, drawn
// again and replaced otherwise, and never taken or written through a link.
#include "res/drawing_cache.h"
#include "res/resources.h"

#include <QThreadPool>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kPicture = 140;
const QRectF kPart(0, 0, 422, 285);
const QSize kPixels(210, 120);
constexpr std::size_t kHeader = 48;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The picture drawn on another thread, as start-up draws it, once the drawing it keeps is written.
QImage DrawnAhead(QSize pixels = kPixels, QRectF part = kPart) {
    const QImage image = RenderBitmapPartOnAnyThread(kPicture, part, pixels);
    QThreadPool::globalInstance()->waitForDone();
    return image;
}

// What the picture looks like, drawn where nothing is kept.
QImage Fresh(QSize pixels = kPixels, QRectF part = kPart) {
    return RenderBitmapPart(kPicture, part, pixels);
}

class DrawingCache : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(DrawingCacheFolder().empty());
        file_ = DrawingCacheFile(kPicture);
        std::error_code ignored;
        fs::remove_all(file_, ignored);
    }
    std::string file_;
};

TEST_F(DrawingCache, ADrawingIsKeptAndReadBackOnlyForTheSameRequest) {
    const QImage first = DrawnAhead();
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first, Fresh());
    std::string kept = ReadBytes(file_);
    ASSERT_EQ(kept.size(), kHeader + 210 * 120 * 4);
    struct stat st {};
    ASSERT_EQ(stat(DrawingCacheFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Read back, not drawn: pixels changed in the file come back as they were changed.
    for (std::size_t i = kHeader; i < kHeader + 210 * 4; ++i) {
        kept[i] = static_cast<char>(0xff);
    }
    WriteBytes(file_, kept);
    const QImage read = DrawnAhead();
    EXPECT_EQ(read.pixel(5, 0), 0xffffffffu);
    EXPECT_EQ(read.copy(0, 1, 210, 119), first.copy(0, 1, 210, 119));

    // Another size or another part is drawn anew and takes the image's one file.
    const QSize other(120, 70);
    EXPECT_EQ(DrawnAhead(other), Fresh(other));
    EXPECT_EQ(ReadBytes(file_).size(), kHeader + 120 * 70 * 4);
    const QRectF corner(0, 0, 200, 100);
    EXPECT_EQ(DrawnAhead(other, corner), Fresh(other, corner));
    EXPECT_EQ(DrawnAhead(), Fresh());
    EXPECT_EQ(DrawnAhead(), first) << "the file is whole again";
}

// Whatever stands in the drawing's place but a matching drawing is passed over: the picture is drawn as
// if nothing were kept, and a regular file of the user's is replaced by the right drawing.
TEST_F(DrawingCache, WhatDoesNotMatchIsDrawnAgain) {
    DrawnAhead();
    const std::string good = ReadBytes(file_);
    ASSERT_EQ(good.size(), kHeader + 210 * 120 * 4);
    const QImage fresh = Fresh();

    // The files below carry pixels of their own, so that a drawing read from one of them would show.
    std::string marked = good;
    for (std::size_t i = kHeader; i < marked.size(); ++i) {
        marked[i] = static_cast<char>(0x7f);
    }
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string otherMagic = marked, otherDigest = marked, otherSize = marked;
    otherMagic[0] = 'J';
    otherDigest[20] = static_cast<char>(otherDigest[20] ^ 1);
    otherSize[8] = static_cast<char>(otherSize[8] + 1); // a width of 211 in the header
    const Case cases[] = {
        {"cut short by one byte", marked.substr(0, marked.size() - 1)},
        {"one byte too long", marked + "x"},
        {"header only", marked.substr(0, kHeader)},
        {"empty", ""},
        {"another magic", otherMagic},
        {"another digest", otherDigest},
        {"another width in the header", otherSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(file_, c.bytes);
        EXPECT_EQ(DrawnAhead(), fresh);
        EXPECT_EQ(ReadBytes(file_), good) << "replaced by the right drawing";
    }

    // A file of 100 MB (a hole after the right header) is passed over without being read.
    WriteBytes(file_, good.substr(0, kHeader));
    fs::resize_file(file_, std::uintmax_t{100} << 20);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(DrawnAhead(), fresh) << "a huge file";
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024) << "kilobytes more at the peak";
    EXPECT_EQ(ReadBytes(file_), good);

    // Another user's file is not taken; a link is neither followed nor replaced, nor is a folder.
    if (geteuid() == 0) {
        WriteBytes(file_, marked);
        ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(DrawnAhead(), fresh) << "another user's file";
    }

    const std::string target = DrawingCacheFolder() + "/elsewhere";
    WriteBytes(target, marked);
    std::error_code ignored;
    fs::remove(file_, ignored);
    fs::create_symlink(target, file_);
    EXPECT_EQ(DrawnAhead(), fresh) << "a link";
    EXPECT_TRUE(fs::is_symlink(file_)) << "a link is not replaced";
    EXPECT_EQ(ReadBytes(target), marked) << "nor written through";

    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(DrawnAhead(), fresh) << "a folder";
    EXPECT_TRUE(fs::is_directory(file_));
    fs::remove(file_);
}

// The folder: $XDG_CACHE_HOME's, else the home's .cache, made owner-only; none where it would be open to
// others, is no folder, or no absolute place is named.
TEST(DrawingCacheFolder, IsTheUsersOwnAndClosedToOthers) {
    const fs::path root = fs::path(DrawingCacheFolder()).parent_path() / "folders";
    fs::create_directories(root);
    const auto findWith = [](const std::optional<std::string>& cache,
                             const std::optional<std::string>& home) {
        const std::optional<std::string> oldCache =
            std::getenv("XDG_CACHE_HOME") ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME"))
                                          : std::nullopt;
        const std::optional<std::string> oldHome =
            std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        const auto set = [](const char* name, const std::optional<std::string>& value) {
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
        };
        set("XDG_CACHE_HOME", cache);
        set("HOME", home);
        std::string found = FindDrawingCacheFolder();
        set("XDG_CACHE_HOME", oldCache);
        set("HOME", oldHome);
        return found;
    };

    const std::string made = (root / "cache").string();
    EXPECT_EQ(findWith(made, std::nullopt), made + "/ixa-admintool");
    struct stat st {};
    ASSERT_EQ(stat((made + "/ixa-admintool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string home = (root / "home").string();
    fs::create_directories(home);
    EXPECT_EQ(findWith("relative/cache", home), home + "/.cache/ixa-admintool");
    EXPECT_EQ(findWith(std::nullopt, home), home + "/.cache/ixa-admintool");
    EXPECT_EQ(findWith(std::nullopt, std::nullopt), "");
    EXPECT_EQ(findWith("relative", "relative"), "");

    const std::string open = (root / "open").string();
    fs::create_directories(open + "/ixa-admintool");
    fs::permissions(open + "/ixa-admintool", fs::perms::all);
    EXPECT_EQ(findWith(open, std::nullopt), "") << "a folder others may write";

    const std::string notAFolder = (root / "file").string();
    fs::create_directories(notAFolder);
    WriteBytes(notAFolder + "/ixa-admintool", "x");
    EXPECT_EQ(findWith(notAFolder, std::nullopt), "");

    const std::string linked = (root / "linked").string();
    fs::create_directories(linked);
    fs::create_directory_symlink(made + "/ixa-admintool", linked + "/ixa-admintool");
    EXPECT_EQ(findWith(linked, std::nullopt), "") << "a link in the folder's place";
}

} // namespace
