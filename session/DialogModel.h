#pragma once
#include <map>
#include <string>
#include <vector>

#include "res/ControlIds.h"
#include "res/Templates.h"

namespace kv {

struct ControlState {
    std::string strCaption;
    bool bEnabled = true;
};

// What the main window shows. The engine owns it and changes it the way a dialog's controls
// are changed: captions, enabled flags, title and progress at once, bound texts only when
// pushed; a front end renders it. It starts with the texts of the window's template.
struct DialogModel {
    std::string strTitle = kv::MAIN_TEMPLATE.caption;
    // Bound texts as last pushed to the controls.
    std::string strAddress;
    std::string strStatus = kv::MainText(IDC_STATUS);
    std::string strPercent = kv::MainText(IDC_PERCENT);
    std::string strBytes = kv::MainText(IDC_BYTES);
    std::string strEta = kv::MainText(IDC_ETA);
    int nProgress = 0;
    std::map<int, ControlState> controls = {
        {IDC_EXIT, {kv::MainText(IDC_EXIT)}},       {IDC_SEND, {kv::MainText(IDC_SEND)}},
        {IDC_RESET, {kv::MainText(IDC_RESET)}},     {IDC_ADDRESS, {kv::MainText(IDC_ADDRESS)}},
        {IDC_PASS, {kv::MainText(IDC_PASS)}},       {IDC_ADDRLABEL, {kv::MainText(IDC_ADDRLABEL)}},
        {IDC_OPTIONS, {kv::MainText(IDC_OPTIONS)}}, {IDC_NEWCODE, {kv::MainText(IDC_NEWCODE)}},
    };
    std::vector<std::string> history;  // the address box's drop-down list
    // The addresses of sessions that reached their peer, from this run and earlier ones: what
    // a front end keeps for the next run.
    std::vector<std::string> kept;

    const ControlState& Control(int id) const { return controls.at(id); }
};

}  // namespace kv
