/*
 * Decodes JPEG resources into bitmaps and shows them in a small window class of its own. The
 * bitmap handle travels as a window property: SetImagePicture stores it and requests a repaint,
 * and ImageProc reads it back through ImagePicture at each WM_PAINT. RegisterImageClass has to run
 * before a window of the class is created. The bitmap must stay alive as long as the window may
 * paint it.
 */
#include "app/win32/Picture.h"

#include <ole2.h>
#include <olectl.h>

#include <cstring>

#include "app/form/FormLayout.h"

namespace win32 {

namespace {

constexpr const wchar_t* kPictureProperty = L"VireoPicture";

LRESULT CALLBACK ImageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;  // painted whole in WM_PAINT, without flicker
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      // Drawn off-screen first, then copied: no flicker while the window is resized.
      HDC back = CreateCompatibleDC(dc);
      // Made from the window's DC, not from back: a new memory DC holds a monochrome bitmap, and a
      // canvas compatible with it would lose the colours.
      HBITMAP canvas = CreateCompatibleBitmap(dc, client.right, client.bottom);
      HGDIOBJ oldCanvas = SelectObject(back, canvas);
      FillRect(back, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      if (HBITMAP picture = ImagePicture(hwnd)) {
        BITMAP info{};
        GetObjectW(picture, sizeof info, &info);
        const form::TRect to =
            form::FittedRect({info.bmWidth, info.bmHeight}, {0, 0, client.right, client.bottom});
        if (!to.IsEmpty()) {
          HDC source = CreateCompatibleDC(dc);
          HGDIOBJ oldPicture = SelectObject(source, picture);
          // HALFTONE averages pixels when shrinking; Windows wants the brush origin set again
          // after this mode is chosen.
          SetStretchBltMode(back, HALFTONE);
          SetBrushOrgEx(back, 0, 0, nullptr);
          StretchBlt(back, to.Left, to.Top, to.Width, to.Height, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
          SelectObject(source, oldPicture);
          DeleteDC(source);
        }
      }
      BitBlt(dc, 0, 0, client.right, client.bottom, back, 0, 0, SRCCOPY);
      // The canvas has to leave the DC before it is deleted, as a selected bitmap cannot be.
      SelectObject(back, oldCanvas);
      DeleteObject(canvas);
      DeleteDC(back);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SIZE:
      // The picture's place depends on the whole client size, so all of it is redrawn, not just
      // the newly uncovered strip.
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_NCDESTROY:
      // Drops only the property; the bitmap itself is not deleted here.
      RemovePropW(hwnd, kPictureProperty);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

HBITMAP LoadJpegResource(HMODULE module, int id) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (resource == nullptr) return nullptr;
  const DWORD size = SizeofResource(module, resource);
  const void* bytes = LockResource(LoadResource(module, resource));
  if (bytes == nullptr || size == 0) return nullptr;
  // The loader reads a stream; the stream owns a movable copy of the bytes.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return nullptr;
  std::memcpy(GlobalLock(memory), bytes, size);
  GlobalUnlock(memory);
  IStream* stream = nullptr;
  // TRUE makes the stream free the memory at its last Release, so it is freed by hand only when no
  // stream was made.
  if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
    GlobalFree(memory);
    return nullptr;
  }
  IPicture* picture = nullptr;
  HBITMAP copy = nullptr;
  if (SUCCEEDED(OleLoadPicture(stream, static_cast<LONG>(size), FALSE, IID_IPicture,
                               reinterpret_cast<void**>(&picture)))) {
    OLE_HANDLE handle = 0;
    short type = PICTYPE_NONE;
    // The handle belongs to the picture object and goes with it, so the copy is taken before
    // Release. Zero sizes keep the original dimensions; other picture types, such as metafiles,
    // yield nullptr.
    if (SUCCEEDED(picture->get_Type(&type)) && type == PICTYPE_BITMAP && SUCCEEDED(picture->get_Handle(&handle)))
      copy = static_cast<HBITMAP>(
          CopyImage(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle)), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    picture->Release();
  }
  stream->Release();
  return copy;
}

void RegisterImageClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  if (GetClassInfoExW(instance, kImageClass, &wc)) return;
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ImageProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
  wc.lpszClassName = kImageClass;
  RegisterClassExW(&wc);
}

void SetImagePicture(HWND image, HBITMAP picture) {
  SetPropW(image, kPictureProperty, picture);
  InvalidateRect(image, nullptr, FALSE);
}

// Gives nullptr while no picture is set, and ImageProc then paints just the white ground.
HBITMAP ImagePicture(HWND image) { return static_cast<HBITMAP>(GetPropW(image, kPictureProperty)); }

}  // namespace win32
