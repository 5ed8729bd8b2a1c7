#pragma once

#include <span>
#include <string_view>

// The main window's form: every control with its place, size, anchors, tab
// order, caption, hint and items, as data. Both front ends (app/qt, the Qt
// window on Linux, and app/win32, the Win32 window) build their controls from
// this one table, the way the form's resource describes the window once for
// every system. Texts are UTF-8.

namespace form {

struct TPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};

struct TSize {
  int Width = 0;
  int Height = 0;
  friend bool operator==(const TSize&, const TSize&) = default;
};

struct TRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool IsEmpty() const { return Width <= 0 || Height <= 0; }
  friend bool operator==(const TRect&, const TRect&) = default;
};

// Which edges of its parent a control keeps its distance to when the parent
// is resized. A control anchored left and right stretches with it.
enum TAnchor : unsigned {
  akLeft = 1u << 0,
  akTop = 1u << 1,
  akRight = 1u << 2,
  akBottom = 1u << 3,
};
using TAnchors = unsigned;
inline constexpr TAnchors kDefaultAnchors = akLeft | akTop;
inline constexpr TAnchors kAllAnchors = akLeft | akTop | akRight | akBottom;

enum class TControlKind {
  Panel,          // a plain container (Panel: no bevel; PanelProgrammerImage: lowered inner bevel, white)
  Label,          // a text as wide as its caption
  Button,
  Memo,           // multi-line text, read-only, vertical scroll bar
  ComboBoxEdit,   // combo box the user may type into
  ComboBoxList,   // combo box that only picks from its list
  RadioGroup,     // a framed group of radio items, one selected
  Image,          // a picture, centred and stretched keeping its proportions
  ProgressBar,
};

inline constexpr int kNoTabStop = -1;

struct TControlEntry {
  std::string_view Name;
  TControlKind Kind;
  std::string_view Parent;  // the control it sits on; empty for the form itself
  TRect Place;              // designed place in the parent's client area
  TAnchors Anchors;
  int TabOrder;             // kNoTabStop for controls that take no focus
  std::string_view Caption;
  std::string_view Hint;    // shown as a tooltip when not empty
  std::span<const std::string_view> Items;
  int ItemIndex;            // selected item of a combo box or radio group; -1 none
  int DropDownCount;        // rows of a combo box's list
  bool Visible;
};

struct TFormEntry {
  std::string_view Name;
  TPoint Place;          // outer top-left corner on the screen
  TSize OuterSize;       // with the frame of the desktop the form was drawn on
  TSize MinOuterSize;
  TSize ClientSize;      // designed client area, which Panel fills
  std::string_view Caption;  // replaced at start-up by the settings file's
  int FontPixelHeight;   // "MS Sans Serif", 8 points at 96 dpi
};

// The form and its controls, in the form's declaration order.
const TFormEntry& Form();
std::span<const TControlEntry> Controls();
// The control of that name; throws std::out_of_range for an unknown name.
const TControlEntry& Control(std::string_view name);
// The controls that take a tab stop, in tab order.
std::span<const std::string_view> TabOrder();

// Where a control designed at `designed` in a parent of `designedParent`
// goes in a parent of `parent`.
TRect AnchoredRect(const TRect& designed, TAnchors anchors, const TSize& designedParent, const TSize& parent);

// The part of `area` that a picture of `picture` size is drawn into: as large
// as fits, proportions kept, centred. Empty for an empty picture or area.
TRect FittedRect(const TSize& picture, const TRect& area);

// The outer top-left corner the window opens at: its designed place, moved in
// as far as needed for a window of `outer` size to fit `available` (the
// screen's work area); an empty area leaves the designed place.
TPoint DesignedWindowPlace(const TRect& available, const TSize& outer);

// The caption of LabelBaudrate for an item of RadioGroupProgrammerType.
std::string_view SpeedLabelFor(int programmerIndex);

}  // namespace form
