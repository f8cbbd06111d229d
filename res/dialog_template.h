// Dialog templates: every window of the tool is built from one of these tables, so the geometry, the
// texts and the ids of its controls live in one place and tests can address controls by their ids.
//
// Sizes and positions are in dialog units: a horizontal unit is a quarter of the template font's
// average character width, a vertical unit an eighth of its height (see widgets/layout_adapter.h).
// Texts are UTF-8 exactly as the windows start with them; most are replaced when a window initialises.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// What a control is and which widget class stands for it.
enum class ControlClass {
    Static,     // text label
    Edit,       // plain edit field
    ColorEdit,  // edit field bound to CColorEdit, which can paint its own background
    Button,     // push button
    GroupBox,   // frame with a title ("button" with the group box style)
    Tree,       // tree view bound to CDirTreeCtrl
    Picture,    // static control bound to CBitmapPicture
    Icon,       // static control showing an icon (image id in ControlTemplate::image)
    WebBrowser, // web browser control: created blank, never navigated
};

// Control styles that change how a control looks or behaves. Child and visible are implied.
namespace ControlStyle {
enum : std::uint32_t {
    TabStop = 1u << 0,        // reached with Tab
    Group = 1u << 1,          // starts a group of controls
    Hidden = 1u << 2,         // created hidden
    Disabled = 1u << 3,       // created disabled
    Border = 1u << 4,         // thin frame
    ClientEdge = 1u << 5,     // sunken frame
    StaticEdge = 1u << 6,     // flat frame
    Transparent = 1u << 7,    // paints no background of its own
    Password = 1u << 8,       // edit: shows bullets
    ReadOnly = 1u << 9,       // edit: text can be selected, not changed
    AutoHScroll = 1u << 10,   // edit: scrolls sideways; without it typing stops when the field is full
    Number = 1u << 11,        // edit: digits only
    Multiline = 1u << 12,     // edit: several lines (no template of ours uses it)
    DefaultButton = 1u << 13, // button: pressed by Enter
    Center = 1u << 14,        // static: text centred
    Right = 1u << 15,         // static: text right-aligned
    CenterImage = 1u << 16,   // static: text centred vertically
    VScroll = 1u << 17,       // vertical scroll bar
    HScroll = 1u << 18,       // horizontal scroll bar
    HasButtons = 1u << 19,    // tree: expand buttons
    HasLines = 1u << 20,      // tree: lines between items
    LinesAtRoot = 1u << 21,   // tree: lines and buttons at the top level too
    ShowSelAlways = 1u << 22, // tree: the selection shows without the focus
    TrackSelect = 1u << 23,   // tree: the item under the mouse is highlighted
    SingleExpand = 1u << 24,  // tree: selecting an item expands it and collapses the one left
    InfoTip = 1u << 25,       // tree: tool tips for items
};
} // namespace ControlStyle

// Window styles of a dialog.
namespace DialogStyle {
enum : std::uint32_t {
    Child = 1u << 0,       // lives inside a parent window (a page)
    Popup = 1u << 1,       // a window of its own
    Caption = 1u << 2,     // title bar
    SysMenu = 1u << 3,     // window menu and close button
    ModalFrame = 1u << 4,  // dialog frame
    Border = 1u << 5,      // thin frame of one pixel
    MinimizeBox = 1u << 6, // can be minimised
    AppWindow = 1u << 7,   // shows in the task bar
    Visible = 1u << 8,     // visible when created
    SetFont = 1u << 9,     // the template names its font; without it 8-point "Calibri (Body)" is used
};
} // namespace DialogStyle

struct ControlTemplate {
    int id; // control id; -1 for controls nobody addresses
    ControlClass cls;
    std::string_view text; // UTF-8; "\r\n" is a line break
    std::uint32_t style;   // ControlStyle bits
    int x, y, cx, cy;      // dialog units
    int image = 0;         // Icon: the icon id shown
};

struct DialogFont {
    std::uint16_t pointSize; // as stored; a value above 0x7FFF stands for its negation
    std::uint16_t weight;    // 400 normal, 700 bold; 0 means normal
    bool italic;
    std::string_view face;
};

struct DialogTemplate {
    int id;
    int cx, cy;          // client size in dialog units
    std::uint32_t style; // DialogStyle bits
    DialogFont font;     // read only when style has DialogStyle::SetFont
    std::string_view caption;
    std::span<const ControlTemplate> controls; // in creation (tab and z) order
};

// The template with this dialog id, or nullptr.
const DialogTemplate* FindDialogTemplate(int id);

// Every template of the tool, in ascending id order.
std::span<const DialogTemplate* const> AllDialogTemplates();

// The control entry with this id (the first one for -1), or nullptr.
const ControlTemplate* FindControl(const DialogTemplate& dialog, int id);
