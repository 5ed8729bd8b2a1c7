/*
 * Holds the window's design as constant tables and the arithmetic that places it on a real screen.
 * Form, Controls, Control and TabOrder give read access to the tables, while AnchoredRect,
 * FittedRect and DesignedWindowPlace compute rectangles from sizes passed in. Nothing here changes
 * after compilation, so the functions share no mutable state and may be called in any order.
 */
#include "app/form/FormLayout.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace form {

namespace {

// Marks an absent caption or hint and, for Panel, the form itself as parent.
constexpr std::string_view kNone = {};
// kControls keeps spans into this array and the next, so both must live as long as the table.
constexpr std::array<std::string_view, 2> kSpeedItems = {"9600", "115200"};
constexpr std::array<std::string_view, 2> kProgrammerItems = {"LIRA-17", "RS-485/RS232"};

// Outer size less client size gives the frame, 380 - 364 = 16 wide and 443 - 404 = 39 high; change
// them together.
constexpr TFormEntry kForm = {
    .Name = "Form1",
    .Place = {739, 249},
    .OuterSize = {380, 443},
    .MinOuterSize = {380, 320},
    .ClientSize = {364, 404},
    .Caption = "bl",
    .FontPixelHeight = 11,
};

// Positions are relative to the parent's client area. Panel fills the form's
// client area (align client); the pictures fill PanelProgrammerImage inside
// its one-pixel bevel (align client).
constexpr std::array<TControlEntry, 14> kControls = {{
    {"LabelPort", TControlKind::Label, "Panel", {8, 4, 22, 13}, kDefaultAnchors, kNoTabStop, "Port:", kNone, {}, -1, 0, true},
    {"ComboBoxPort", TControlKind::ComboBoxEdit, "Panel", {8, 20, 97, 21}, kDefaultAnchors, 2, kNone,
     "Port komunikacyjny", {}, -1, 16, true},
    {"ButtonFlash", TControlKind::Button, "Panel", {240, 24, 122, 25}, akTop | akRight, 0, "Upgrade", kNone, {}, -1, 0,
     true},
    {"Memo", TControlKind::Memo, "Panel", {8, 216, 354, 182}, kAllAnchors, 1, kNone, kNone, {}, -1, 0, true},
    {"Label1", TControlKind::Label, "Panel", {8, 200, 51, 13}, kDefaultAnchors, kNoTabStop, "Messages:", kNone, {}, -1, 0,
     true},
    {"Panel", TControlKind::Panel, kNone, {0, 0, 364, 404}, kAllAnchors, 0, kNone, kNone, {}, -1, 0, true},
    {"LabelBaudrate", TControlKind::Label, "Panel", {112, 4, 73, 13}, kDefaultAnchors, kNoTabStop, "Speed: 115200", kNone,
     {}, -1, 0, true},
    {"ComboBoxSpeed", TControlKind::ComboBoxList, "Panel", {112, 20, 89, 21}, kDefaultAnchors, 3, kNone,
     "Szybkość transmisji", kSpeedItems, 0, 16, true},
    {"RadioGroupProgrammerType", TControlKind::RadioGroup, "Panel", {8, 48, 352, 121}, akLeft | akTop | akRight, 4,
     "Programming device:", kNone, kProgrammerItems, 1, 0, true},
    {"PanelProgrammerImage", TControlKind::Panel, "Panel", {175, 57, 181, 108}, akTop | akRight, 5, kNone, kNone, {}, -1,
     0, true},
    {"ImageProgrammerImage0", TControlKind::Image, "PanelProgrammerImage", {1, 1, 179, 106}, kAllAnchors, kNoTabStop,
     kNone, kNone, {}, -1, 0, false},
    {"ImageProgrammerImage1", TControlKind::Image, "PanelProgrammerImage", {1, 1, 179, 106}, kAllAnchors, kNoTabStop,
     kNone, kNone, {}, -1, 0, true},
    {"ProgressBar1", TControlKind::ProgressBar, "Panel", {8, 176, 361, 17}, kDefaultAnchors, 6, kNone, kNone, {}, -1, 0,
     true},
    {"Button1", TControlKind::Button, "Panel", {240, 0, 121, 25}, kDefaultAnchors, 7, "Send fonts", kNone, {}, -1, 0,
     true},
}};

// Each name lands at the index given by its TabOrder, whatever its place in kControls. The parent
// test matters because Panel also has tab order 0 and would otherwise take ButtonFlash's slot. The
// orders must stay unique and run from 0 to 7: a gap leaves an empty name, and a larger number
// stops the compile.
constexpr std::array<std::string_view, 8> kTabOrder = [] {
  std::array<std::string_view, 8> order{};
  for (const TControlEntry& c : kControls)
    if (c.Parent == "Panel" && c.TabOrder >= 0) order[static_cast<std::size_t>(c.TabOrder)] = c.Name;
  return order;
}();

}  // namespace

const TFormEntry& Form() { return kForm; }

std::span<const TControlEntry> Controls() { return kControls; }

// The name must match exactly, case included; the reference stays valid for the program's life.
const TControlEntry& Control(std::string_view name) {
  for (const TControlEntry& c : kControls)
    if (c.Name == name) return c;
  throw std::out_of_range("the form has no control " + std::string(name));
}

std::span<const std::string_view> TabOrder() { return kTabOrder; }

// Works from the growth of the parent since design, which is negative when it shrinks. With the
// client area 100 wider, ButtonFlash, anchored right only, moves from left 240 to 340, while Memo,
// anchored left and right, widens from 354 to 454.
TRect AnchoredRect(const TRect& designed, TAnchors anchors, const TSize& designedParent, const TSize& parent) {
  const int dw = parent.Width - designedParent.Width;
  const int dh = parent.Height - designedParent.Height;
  TRect r = designed;
  if ((anchors & akRight) != 0) {
    // Both edges held means stretching, stopped at 0 so that a very narrow parent gives no
    // negative width.
    if ((anchors & akLeft) != 0)
      r.Width = std::max(0, designed.Width + dw);
    else
      r.Left = designed.Left + dw;
  }
  if ((anchors & akBottom) != 0) {
    if ((anchors & akTop) != 0)
      r.Height = std::max(0, designed.Height + dh);
    else
      r.Top = designed.Top + dh;
  }
  return r;
}

TRect FittedRect(const TSize& picture, const TRect& area) {
  if (picture.Width <= 0 || picture.Height <= 0 || area.IsEmpty()) return {};
  // Scaled to the area's width, unless that makes it too tall. 64-bit
  // products: pictures and areas of any int size.
  int w = area.Width;
  // A 400 x 300 picture in the area {1, 1, 179, 106} first gets height 134, which is too tall; it
  // is then fitted by height to 141 x 106 and centred at left 20, top 1.
  int h = static_cast<int>(static_cast<long long>(picture.Height) * area.Width / picture.Width);
  if (h > area.Height) {
    h = area.Height;
    w = static_cast<int>(static_cast<long long>(picture.Width) * area.Height / picture.Height);
  }
  return {area.Left + (area.Width - w) / 2, area.Top + (area.Height - h) / 2, w, h};
}

TPoint DesignedWindowPlace(const TRect& available, const TSize& outer) {
  TPoint place = kForm.Place;
  if (available.IsEmpty()) return place;
  const int right = available.Left + available.Width;
  const int bottom = available.Top + available.Height;
  // The outer max wins when the area is smaller than the window, keeping the top-left corner
  // inside. On a 1024 x 600 area at 0, 0 a 380 x 443 window moves from 739, 249 to 644, 157.
  place.X = std::max(available.Left, std::min(place.X, right - outer.Width));
  place.Y = std::max(available.Top, std::min(place.Y, bottom - outer.Height));
  return place;
}

// Any index but 0, -1 for no selection included, gives the 115200 text.
std::string_view SpeedLabelFor(int programmerIndex) {
  return programmerIndex == 0 ? "Speed: 9600" : "Speed: 115200";
}

}  // namespace form
