#pragma once

// Control ids of the main window (template 102).
enum ControlId : int {
    IDC_EXIT = 1,  // IDOK
    IDC_SEND = 1000,
    IDC_RESET = 1001,
    IDC_ADDRESS = 1002,
    IDC_PROGRESS = 1005,
    IDC_STATUS = 1006,
    IDC_BYTES = 1009,
    IDC_PASS = 1010,
    IDC_ETA = 1011,
    IDC_PERCENT = 1012,
    IDC_ADDRLABEL = 1013,
    IDC_OPTIONS = 1014,
    IDC_NEWCODE = 1015,  // beside the address box: a fresh code for sealed sessions
};
