#pragma once
#include <map>
#include <string>
#include <vector>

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
};

struct ControlState {
    std::string strCaption;
    bool bEnabled = true;
};

// What the main window shows. The engine owns it and changes it the way a dialog's controls
// are changed: captions, enabled flags, title and progress at once, bound texts only when
// pushed; a front end renders it.
struct DialogModel {
    std::string strTitle = "Kestrovan";
    // Bound texts as last pushed to the controls.
    std::string strAddress;
    std::string strStatus = "Static";
    std::string strPercent = "100% complete";
    std::string strBytes = "bytes transfered:";
    std::string strEta = "eta:,elasped:";
    int nProgress = 0;
    std::map<int, ControlState> controls = {
        {IDC_EXIT, {"Exit"}},       {IDC_SEND, {"Send File"}},  {IDC_RESET, {"Reset"}},
        {IDC_ADDRESS, {""}},        {IDC_PASS, {"pass state"}}, {IDC_ADDRLABEL, {"Send To IP:"}},
        {IDC_OPTIONS, {"Options"}},
    };
    std::vector<std::string> history;  // the address box's drop-down list

    const ControlState& Control(int id) const { return controls.at(id); }
};
