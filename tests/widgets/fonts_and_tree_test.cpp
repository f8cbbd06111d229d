// Font helpers and substitutes, and the tree control.
#include "res/dialog_template.h"
#include "widgets/dir_tree_ctrl.h"
#include "widgets/fonts.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <string_view>

namespace {

TEST(Fonts, WindowsFontNamesShowVietnamese) {
    for (const char* face : {"Calibri (Body)", "Calibri", "MS Shell Dlg"}) {
        SCOPED_TRACE(face);
        const QFont font = LogicalFont(-19, 700, QString::fromLatin1(face));
        EXPECT_EQ(font.pixelSize(), 19);
        EXPECT_EQ(font.weight(), QFont::Bold);
        const QString family = QFontInfo(font).family();
        EXPECT_TRUE(family == QStringLiteral("Carlito") || family == QStringLiteral("DejaVu Sans"))
            << family.toStdString();
        const QFontMetrics metrics(font);
        for (char32_t letter : U"ĐđạắềỗữỹƯơ") {
            EXPECT_TRUE(metrics.inFontUcs4(letter)) << std::hex << static_cast<unsigned>(letter);
        }
    }

    // A template's font is named by the installed face that stands in for the template's, which Qt finds
    // at once; a face that nothing stands in for keeps its name.
    const auto templateFamily = [](std::string_view face) {
        DialogTemplate dialog = *FindDialogTemplate(102);
        dialog.style |= DialogStyle::SetFont;
        dialog.font = {8, 400, false, face};
        return TemplateFont(dialog, 96).family();
    };
    EXPECT_EQ(templateFamily("MS Shell Dlg"), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(templateFamily("Calibri (Body)"), QStringLiteral("Carlito"));
    EXPECT_EQ(templateFamily("Nothing Stands In"), QStringLiteral("Nothing Stands In"));

    // A positive height is the cell height: the letters are smaller.
    const QFont title = LogicalFont(16, 700, QStringLiteral("Calibri (Body)"));
    EXPECT_LE(QFontMetrics(title).height(), 16);
    EXPECT_GE(QFontMetrics(title).height(), 13);

    // Scaling a point size by a resolution rounds halves away from zero.
    EXPECT_EQ(MulDiv(14, 96, 72), 19);
    EXPECT_EQ(MulDiv(10, 96, 72), 13);
    EXPECT_EQ(MulDiv(-7, 3, 2), -11);
    EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

TEST(DirTreeCtrl, ItemsImagesHeightAndSingleExpand) {
    CDirTreeCtrl tree;
    tree.resize(200, 300);
    tree.SetTreeStyle(FindControl(*FindDialogTemplate(102), 103)->style); // the navigation tree
    tree.SetImageList({QIcon(), QIcon()});
    QTreeWidgetItem* root = tree.InsertItem(QStringLiteral("Quản lý Token"), 0);
    QTreeWidgetItem* first = tree.InsertItem(QStringLiteral("Đổi mã PIN"), 1, root);
    QTreeWidgetItem* second = tree.InsertItem(QStringLiteral("Khởi tạo"), 5, root); // no such image
    QTreeWidgetItem* other = tree.InsertItem(QStringLiteral("Giới thiệu"), -1);
    EXPECT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_EQ(root->child(1), second);
    EXPECT_EQ(tree.indexOfTopLevelItem(other), 1);

    tree.SetItemHeight(tree.ItemHeight() * 3 / 2);
    const int height = tree.ItemHeight();
    tree.show();
    tree.setCurrentItem(root); // selecting an item opens it
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(tree.visualItemRect(first).height(), height);
    tree.setCurrentItem(first);
    EXPECT_TRUE(root->isExpanded()); // the item left holds the new one
    tree.setCurrentItem(other);
    EXPECT_FALSE(root->isExpanded()); // the branch left closes
}

// The selection never leaves the view: a click below the items keeps it, and closing the branch that
// holds it selects the closed item, which stays closed.
TEST(DirTreeCtrl, TheSelectionStaysInView) {
    CDirTreeCtrl tree;
    tree.resize(200, 300);
    tree.SetTreeStyle(FindControl(*FindDialogTemplate(102), 103)->style);
    QTreeWidgetItem* root = tree.InsertItem(QStringLiteral("Quản lý Token"), -1);
    QTreeWidgetItem* child = tree.InsertItem(QStringLiteral("Đổi mã PIN"), -1, root);
    tree.InsertItem(QStringLiteral("Giới thiệu"), -1);
    tree.show();
    tree.setCurrentItem(child);
    QSignalSpy changes(&tree, &QTreeWidget::currentItemChanged);

    const QPoint below(10, tree.viewport()->height() - 3);
    ASSERT_EQ(tree.itemAt(below), nullptr);
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, below);
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier,
                      tree.visualItemRect(child).center());
    EXPECT_EQ(tree.currentItem(), child);
    EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{child});
    EXPECT_EQ(changes.count(), 0);

    root->setExpanded(false);
    EXPECT_EQ(tree.currentItem(), root);
    EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{root});
    EXPECT_FALSE(root->isExpanded());
    ASSERT_EQ(changes.count(), 1);
}

} // namespace
