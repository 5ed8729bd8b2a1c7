#pragma once

// Resource numbers of VireoBootLoader.rc (also read by windres: defines only).
#define IDR_PICTURE_LIRA17 101
#define IDR_PICTURE_RS485 102
