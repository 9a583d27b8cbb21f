#pragma once
#include <map>
#include <string>
#include <vector>

#include "res/ControlIds.h"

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
