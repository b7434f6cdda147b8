// Identifiers of the module's resources, shared by pelmora.rc and the code of ocx/.
// (Plain macros: the resource compiler reads this file too.)
#pragma once

// String table.
#define IDS_CONTROL_TYPE_NAME 1
#define IDS_PAGE_TYPE_NAME 2
#define IDS_PAGE_CAPTION 200

// Bitmap, icon, dialogs.
#define IDB_TOOLBOX 1
#define IDI_PELMORA 1
#define IDD_ABOUTBOX 1
#define IDD_PROPPAGE 200

// Controls of the property page.
#define IDC_BAUD_RATE 202
#define IDC_PARITY 204
#define IDC_STOP_BITS 205
#define IDC_PORT_NUMBER 206
#define IDC_DATA_BITS 211
