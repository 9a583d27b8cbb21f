#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options/OptionsValues.h"
#include "options/Stats.h"
#include "platform/Format.h"
#include "session/DialogModel.h"

namespace kv {

enum class BoxIcon { None, Information, Question };

// What is open over the main window: the engine asks, for example, whether the Save As dialog
// is, never for a title.
enum class PopupKind { None, Message, Question, OpenFile, SaveAs, Options, About };

// The question put to the user when a peer offers a file; resume, when not empty, says on a
// line of its own what a reception would take up again, and checkCode is the line a sealed
// session adds.
inline std::string OfferQuestion(const std::string& name, uint64_t size, const std::string& from,
                                 const std::string& resume = "",
                                 const std::string& checkCode = "") {
    return kv::Format("Incoming file:\nDo you want to receive: %s (%llu bytes), from %s ?",
                      name.c_str(), static_cast<unsigned long long>(size), from.c_str()) +
           (resume.empty() ? "" : "\n" + resume) + (checkCode.empty() ? "" : "\n" + checkCode);
}

// The question put to the user when a peer offers a set of files: a folder by its name, or
// several files.
inline std::string SetQuestion(const std::string& folder, uint64_t files, uint64_t bytes,
                               const std::string& from, const std::string& checkCode = "") {
    const std::string count = kv::GroupedCount(files) + (files == 1 ? " file" : " files");
    const std::string what =
        folder.empty() ? count + " (" + kv::FormatSize(bytes) + ")"
                       : "folder " + folder + " (" + count + ", " + kv::FormatSize(bytes) + ")";
    return "Incoming " + what + " from " + from + ". Accept?" +
           (checkCode.empty() ? "" : "\n" + checkCode);
}

// The counts behind the statistics texts, for a front end that draws its own progress.
struct TransferFigures {
    bool bActive = false;    // a file is being received or sent
    bool bSending = false;   // this side sends the file, also once the transfer is over
    bool bComplete = false;  // the file went through: received whole, or the receiver said so
    // What the receiver holds: its own count, or as far as the sending side knows.
    uint64_t nBytesDone = 0;
    uint64_t nFileSize = 0;
    // A running, wrapping count of the bytes stored (receiving) or put on the wire (sending),
    // live on both sides, for a rate.
    uint32_t nBytesMoved = 0;
    int nPass = 0;
    uint64_t nBytesResumed = 0;  // what the receiver held before this transfer began
    uint64_t nDataUs = 0;        // from the first data byte of this transfer to the last
    // Receiving: the file that keeps what arrived, for a later reception to resume.
    std::string strKeptPath;
    // A set of files: how many it holds (0 for a single file), how many of them are whole, and
    // how many the sender left out (links and special files).
    uint64_t nFiles = 0;
    uint64_t nFilesDone = 0;
    uint64_t nFilesSkipped = 0;
};

// What the session needs from a window. Modal calls run a nested event loop in which sockets,
// timers and worker notifications keep being handled, so the session may move on while one
// is open.
class CView {
  public:
    virtual ~CView() = default;

    // Shows the model; called after every change of it.
    virtual void Render(const DialogModel& model) = 0;
    // The address box's current text, as the user left it.
    virtual std::string ReadAddress() = 0;
    // Shows the main window once start-up has succeeded.
    virtual void ShowWindow() = 0;
    virtual bool IsMinimized() = 0;

    // A message box with an OK button; returns when it is closed.
    virtual void MessageBox(const std::string& text, BoxIcon icon) = 0;
    // A Yes/No question with the question icon; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
    // Whether to receive the file a peer offers; a Yes/No question like any other unless the
    // front end answers offers on its own.
    virtual bool AskOffer(const std::string& name, uint64_t size, const std::string& from,
                          const std::string& resume, const std::string& checkCode) {
        return AskYesNo(OfferQuestion(name, size, from, resume, checkCode));
    }
    // Whether to receive a set of files, asked with SetQuestion.
    virtual bool AskSetOffer(const std::string& question) { return AskYesNo(question); }
    // The folder a set of files is saved in: the known one, or one the user picks.
    virtual std::optional<std::string> AskSaveFolder() { return SaveFolder(); }
    // A folder to send; nothing when cancelled, or where the front end picks none.
    virtual std::optional<std::string> AskOpenFolder(const std::string&) { return std::nullopt; }
    // The full paths of the files to open, in order; none when cancelled.
    virtual std::vector<std::string> AskOpenFiles(const std::string& title) = 0;
    // A "Save As" dialog with the overwrite prompt; the chosen full path, or nothing.
    virtual std::optional<std::string> AskSaveFile(const std::string& initialName) = 0;
    // The folder an offered file will be saved in, where the front end knows it before the
    // question (the console's save directory); nothing where the user picks it in "Save As".
    virtual std::optional<std::string> SaveFolder() { return std::nullopt; }
    // The options dialog on the given values; the new values on OK, nothing on Cancel.
    virtual std::optional<OptionsValues> RunOptions(const OptionsValues& current) = 0;
    virtual void ShowAbout() = 0;

    // What is open over the main window: the innermost box or dialog, where a question that a
    // dialog asks of its own (the overwrite prompt) counts as that dialog.
    virtual PopupKind ActivePopup() = 0;
    // Closes that box or dialog as cancelled (queued, like a posted cancel command).
    virtual void CancelPopup() = 0;

    virtual void SetClipboard(const std::string& text) = 0;
    // Plays a sound file asynchronously; a missing or unplayable file gives silence.
    virtual void PlaySound(const std::string& path) = 0;

    // A line of information that needs no answer: the console prints it, the window does not.
    virtual void Notice(const std::string&) {}
    // Received files of a set have taken their names at these paths, in the order they did.
    virtual void FilesNamed(const std::vector<std::string>&) {}
    // A statistics tick: the console prints its statistics line here when it has no terminal.
    virtual void StatsTick() {}
    // How to read the figures at the view's own pace; given by the engine when it is made, and
    // taken back (an empty function) before it goes.
    virtual void SetFigureSource(std::function<TransferFigures()>) {}
    // How the user gives the peer's address, said when none was given.
    virtual std::string AddressHint() const { return "use /sendip:HOST"; }
    // The addresses kept from an earlier run (DialogModel::kept), oldest first: the history
    // starts with them; a front end that keeps none starts empty.
    virtual std::vector<std::string> SavedHistory() { return {}; }
};

}  // namespace kv
