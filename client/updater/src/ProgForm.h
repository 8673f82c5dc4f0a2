// The progress window of the updater: a caption, a status line and a bar from 0 to `Max` that
// advances one step with each status. The graphical window is another implementation of the same
// interface; without a display the headless one draws a one-line progress display on standard
// error when that is a terminal, and nothing otherwise.
//
// Windows are made through `CreateProgForm`, so a program can install its own maker. Main thread
// only; the caller owns the window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velm {

class TProgForm {
  public:
    virtual ~TProgForm() = default;
    virtual void SetCaption(std::string_view caption) = 0;
    virtual void Show() = 0;
    // Advances the bar by one step (up to its maximum), shows the text and pumps messages.
    virtual void SetStatus(std::string_view text) = 0;
    // Shows the text without advancing the bar (the first status of a window).
    virtual void SetStatusLabel(std::string_view text) = 0;
    virtual void SetMax(int max) = 0;
    virtual int Position() const = 0;
    virtual int Max() const = 0;
};

using TProgFormMaker = std::function<std::unique_ptr<TProgForm>()>;

// A new, hidden window from the installed maker (the headless window by default).
std::unique_ptr<TProgForm> CreateProgForm();
// Installs a maker; an empty one restores the default.
void SetProgFormMaker(TProgFormMaker maker);

// The headless window. `out` is the stream descriptor to draw on; it draws only when that is
// a terminal.
class THeadlessProgForm : public TProgForm {
  public:
    explicit THeadlessProgForm(int out = 2);
    ~THeadlessProgForm() override;
    void SetCaption(std::string_view caption) override { caption_ = caption; }
    void Show() override;
    void SetStatus(std::string_view text) override;
    void SetStatusLabel(std::string_view text) override;
    void SetMax(int max) override;
    int Position() const override { return position_; }
    int Max() const override { return max_; }

  private:
    void Draw();

    int out_;
    bool terminal_;
    bool drawn_ = false;
    std::string caption_;
    std::string status_;
    int position_ = 0;
    int max_ = 100;
};

}  // namespace velm
