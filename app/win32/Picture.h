#pragma once

#include <windows.h>

// The programming devices' pictures: JPEG files built into the program as
// RCDATA resources, decoded by the system's OLE picture loader
// (OleLoadPicture), which every Windows has and MinGW links to; no decoder of
// our own and no conversion at build time.

namespace win32 {

// The picture of resource `id` of `module` as a bitmap of its own, owned by
// the caller (DeleteObject); nullptr when the resource is missing or cannot
// be decoded.
HBITMAP LoadJpegResource(HMODULE module, int id);

// Registers the "TImage" window class once: a control that shows the bitmap
// set with SetImagePicture centred and stretched to fit, keeping its
// proportions, on a white ground.
void RegisterImageClass(HINSTANCE instance);
inline constexpr const wchar_t* kImageClass = L"TImage";

// The control keeps the handle only; the bitmap stays the caller's.
void SetImagePicture(HWND image, HBITMAP picture);
HBITMAP ImagePicture(HWND image);

}  // namespace win32
