/*
 * Gives ScriptedDialogs status windows that wrap the headless window and can answer ShowModal at
 * once. Every created window is kept in StatusForms, so a test can inspect its caption, info and
 * progress after the code under test has finished.
 */
#include "tests/support/ScriptedDialogs.h"

namespace velm::test {

namespace {

// A headless window whose modal showing can be answered at once.
class ScriptedStatusForm : public IStatusForm {
  public:
    // The modal result is copied at creation, so changing StatusModalResult later affects only
    // windows made afterwards.
    ScriptedStatusForm(int flags, int modalResult)
        : inner_(CreateHeadlessStatusForm(flags)), modalResult_(modalResult) {}
    std::string GetCaption() const override { return inner_->GetCaption(); }
    void SetCaption(const std::string& value) override { inner_->SetCaption(value); }
    std::string GetInfo() const override { return inner_->GetInfo(); }
    void SetInfo(const std::string& value) override { inner_->SetInfo(value); }
    bool GetProgressMode() const override { return inner_->GetProgressMode(); }
    void SetProgressMode(bool value) override { inner_->SetProgressMode(value); }
    int GetMax() const override { return inner_->GetMax(); }
    void SetMax(int value) override { inner_->SetMax(value); }
    int GetPosition() const override { return inner_->GetPosition(); }
    void SetPosition(int value) override { inner_->SetPosition(value); }
    // A nonzero result returns at once without showing anything. Zero forwards to the headless
    // window's ShowModal.
    int ShowModal() override { return modalResult_ ? modalResult_ : inner_->ShowModal(); }
    void Show() override { inner_->Show(); }
    void Hide() override { inner_->Hide(); }
    void Close() override { inner_->Close(); }
    void setModal() override { inner_->setModal(); }
    void unsetModal() override { inner_->unsetModal(); }

  private:
    std::shared_ptr<IStatusForm> inner_;
    int modalResult_;
};

}  // namespace

// StatusForms holds shared ownership, so each window stays alive after the caller drops its
// handle, for as long as the provider lives.
std::shared_ptr<IStatusForm> ScriptedDialogs::CreateStatusForm(int flags) {
    auto form = std::make_shared<ScriptedStatusForm>(flags, StatusModalResult);
    StatusForms.push_back(form);
    return form;
}

}  // namespace velm::test
