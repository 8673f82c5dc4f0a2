// A dialog provider for tests: answers from a script, records what it was asked, and can run a
// test's action when a question comes (restart a server, for example).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/Dialogs.h"
#include "client/ui/StatusForm.h"

namespace velm::test {

class ScriptedDialogs : public IDialogProvider {
  public:
    // Answers of StdMessageDlg (TDlg), ShowNErrorDlg and InputQuery, taken in order; when a list
    // runs out the headless (safe) answer is given.
    std::deque<int> MessageAnswers;
    std::deque<int> ErrorDlgAnswers;
    std::deque<std::string> InputAnswers;
    std::function<void()> OnQuestion;
    // Status windows answer ShowModal with this result at once when set (0: wait for Close).
    int StatusModalResult = 0;

    std::vector<std::string> Messages;  // every text shown
    std::vector<TNErrorDlgData> ErrorDialogs;
    int InputQueries = 0;
    int MainWindowCloses = 0;
    std::vector<std::shared_ptr<IStatusForm>> StatusForms;

    int ShowMsgDlg(TMsgDlgType, const std::string& message, const std::string&,
                   TMsgDlgButtons) override {
        Messages.push_back(message);
        return mrOk;
    }
    int StdMessageDlg(TMsgDlgType, const std::string& message, TMsgDlgButtons buttons) override {
        Messages.push_back(message);
        if (OnQuestion) {
            OnQuestion();
        }
        if (MessageAnswers.empty()) {
            return (buttons & Btn(mbNo)) ? mrNo : mrCancel;
        }
        const int answer = MessageAnswers.front();
        MessageAnswers.pop_front();
        return answer;
    }
    int AppMessageBox(const std::string& text, const std::string&, unsigned) override {
        Messages.push_back(text);
        return IDOK;
    }
    int ShowNErrorDlg(const TNErrorDlgData& data) override {
        ErrorDialogs.push_back(data);
        if (ErrorDlgAnswers.empty()) {
            return mrCancel;
        }
        const int answer = ErrorDlgAnswers.front();
        ErrorDlgAnswers.pop_front();
        return answer;
    }
    bool InputQuery(const std::string&, const std::string&, bool, std::string& value) override {
        ++InputQueries;
        if (OnQuestion) {
            OnQuestion();
        }
        if (InputAnswers.empty()) {
            return false;
        }
        value = InputAnswers.front();
        InputAnswers.pop_front();
        return true;
    }
    std::shared_ptr<IStatusForm> CreateStatusForm(int flags) override;
    void CloseMainWindow() override { ++MainWindowCloses; }
};

// Installs a provider for the life of the object and restores the previous one.
class DialogScope {
  public:
    explicit DialogScope(std::shared_ptr<IDialogProvider> provider)
        : previous_(SetDialogProvider(std::move(provider))) {}
    ~DialogScope() { SetDialogProvider(previous_); }

  private:
    std::shared_ptr<IDialogProvider> previous_;
};

}  // namespace velm::test
