// The progress window of the updater on the toolkit: a small fixed window without title-bar
// buttons, centred and kept above the others, with a picture, the status line and a bar.
//
// Main thread only; the caller owns the window (it is destroyed with the object).
#pragma once

#include <memory>
#include <string_view>

#include "client/updater/src/ProgForm.h"

class wxDialog;
class wxGauge;
class wxStaticText;

namespace velm {

class TWxProgForm : public TProgForm {
  public:
    TWxProgForm();
    ~TWxProgForm() override;
    void SetCaption(std::string_view caption) override;
    void Show() override;
    void SetStatus(std::string_view text) override;
    void SetStatusLabel(std::string_view text) override;
    void SetMax(int max) override;
    int Position() const override;
    int Max() const override;

    wxDialog* Window() const { return form_; }
    wxStaticText* StatusLabel() const { return StatusLabel_; }

  private:
    wxDialog* form_;
    wxStaticText* StatusLabel_;
    wxGauge* ProgressBar_;
};

}  // namespace velm
