// The updater's main form on a private X display: its enabling rules, and the interactive run of
// `Start` against the reference server, OK bringing the client folder up to date and Cancel
// leaving it untouched.
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/evtloop.h>
#include <wx/radiobut.h>
#include <wx/renderer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/serverconn/NServerMain.h"
#include "client/ui/Dialogs.h"
#include "client/ui/wx/MsgDlg.h"
#include "client/ui/wx/WxApp.h"
#include "client/updater/src/Main_Form.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/src/Updater_Params.h"
#include "client/updater/wx/Main_FormWx.h"
#include "client/updater/wx/UpdaterWindows.h"
#include "tests/client/ui/wx/WxTestSupport.h"
#include "tests/client/updater/UpdaterTestEnv.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/TestFiles.h"

// Last: the X headers define macros (None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace velm::test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

constexpr const char* kDescription =
    "<RESOURCELIST><RESOURCE>"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"UPDATER\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"*.BPL\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"HELP\" CAPTION=\"Справка\" REQUIRED=\"0\">"
    "<ITEM><ITEM PATH=\"*.CHM\"/></ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

constexpr const char* kOnlyUpdaterRequired =
    "<RESOURCELIST><RESOURCE>"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\"/>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"0\"/>"
    "</RESOURCE></RESOURCELIST>";

// The window manager functions the window asks for (the Motif hints GDK writes on the X window);
// -1 when it names none.
long MotifFunctions(wxTopLevelWindow& window) {
    GdkWindow* gdk = gtk_widget_get_window(window.GetHandle());
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long functions = -1;
    if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), hints, 0, 5, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr && items >= 2) {
        const auto* values = reinterpret_cast<const long*>(data);
        if (values[0] & 1) {  // the functions are given
            functions = values[1];
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return functions;
}

class MainFormTest : public ::testing::Test {
  protected:
    MainFormTest() { TUpdaterParams::Init(); }
    UpdaterTestEnv env;
};

TEST_F(MainFormTest, StoredKindThreeSelectsNothingAndOkWaitsForAButton) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(kDescription);
    TMainFormWindow form;
    EXPECT_EQ(form.SelectedKind(), 0);
    EXPECT_FALSE(form.OkActionUpdate());
    EXPECT_EQ(form.FCountChecked, 1);  // CLIENT; UPDATER is not listed
    ASSERT_EQ(form.lstList->GetCount(), 2u);
    EXPECT_EQ(FromWx(form.lstList->GetString(0)), "Клиент");
    EXPECT_TRUE(form.lstList->IsChecked(0));
    EXPECT_FALSE(form.lstList->IsChecked(1));
    form.cmbCORBA->SetValue(true);
    form.aclPropertyUpdate();
    EXPECT_TRUE(form.btnOK->IsEnabled());
    EXPECT_FALSE(form.edtPath->IsEnabled());
    EXPECT_FALSE(form.edtExPathes->IsEnabled());
}

TEST_F(MainFormTest, PathFieldsFollowTheirButtonsAndEnableOk) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(kDescription);
    TMainFormWindow form;
    struct Case {
        wxRadioButton* button;
        wxTextCtrl* field;
    };
    for (const Case c :
         {Case{form.cmbShare, form.edtPath}, Case{form.cmbExPathes, form.edtExPathes}}) {
        c.button->SetValue(true);
        c.field->ChangeValue({});
        form.aclPropertyUpdate();
        EXPECT_TRUE(c.field->IsEnabled());
        EXPECT_FALSE(form.btnOK->IsEnabled());
        c.field->ChangeValue("/srv/share");
        form.aclPropertyUpdate();
        EXPECT_TRUE(form.btnOK->IsEnabled());
    }
    EXPECT_FALSE(form.edtPath->IsEnabled());  // cmbExPathes is the selected one now
    EXPECT_FALSE(form.lblPath->IsEnabled());
}

TEST_F(MainFormTest, OnlyUpdaterRequiredLeavesOkOffUntilAnEntryIsChecked) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(kOnlyUpdaterRequired);
    GlobalUpdaterParams->Set_UpdateKind(2);
    TMainFormWindow form;
    EXPECT_EQ(form.SelectedKind(), 2);
    EXPECT_EQ(form.FCountChecked, 0);
    EXPECT_FALSE(form.OkActionUpdate());
    form.lstList->Check(0);
    form.lstListClickCheck(0);
    EXPECT_TRUE(form.OkActionUpdate());
    form.lstList->Check(0, false);
    form.lstListClickCheck(0);
    EXPECT_FALSE(form.OkActionUpdate());
}

TEST_F(MainFormTest, RequiredEntriesCannotBeUnchecked) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(kDescription);
    TMainFormWindow form;
    form.lstList->Check(0, false);
    wxCommandEvent click(wxEVT_CHECKLISTBOX, form.lstList->GetId());
    click.SetInt(0);
    click.SetEventObject(form.lstList);
    form.lstList->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(form.lstList->IsChecked(0));
    EXPECT_EQ(form.FCountChecked, 1);
}

// Enter on the focused "Отмена" cancels: the form closes and OK's update does not run (it would
// fail here without a connection and leave the form open). A real key press, focus set first.
TEST_F(MainFormTest, EnterOnTheFocusedCancelButtonCancels) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(kDescription);
    GlobalUpdaterParams->Set_UpdateKind(2);
    TMainFormWindow form;
    form.Show();
    form.aclPropertyUpdate();
    ASSERT_TRUE(form.btnOK->IsEnabled());
    form.btnCancel->SetFocus();
    // In a loop of its own, as the program runs the form: closing it ends the loop.
    wxGUIEventLoop loop;
    wxTimer press;
    press.Bind(wxEVT_TIMER, [](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_RETURN); });
    press.StartOnce(300);
    wxTimer giveUp;
    giveUp.Bind(wxEVT_TIMER, [&loop](wxTimerEvent&) { loop.ScheduleExit(); });
    giveUp.StartOnce(5000);
    loop.Run();
    giveUp.Stop();
    EXPECT_TRUE(form.Closed());
}

// The form is as large as its content needs: no component name and no caption is cut, the
// designed size is the least it gets, and as a fixed dialog it cannot be minimised.
TEST_F(MainFormTest, EveryCaptionAndEntryFitsItsControl) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE>"
        "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение бюджетного учёта\" "
        "REQUIRED=\"1\"/>"
        "<RESOURCE NAME=\"HELP\" CAPTION=\"Справочная система\" REQUIRED=\"0\"/>"
        "</RESOURCE></RESOURCELIST>");
    TMainFormWindow form;
    form.Show();
    Settle(300);
    EXPECT_GE(form.GetClientSize().x, form.FromDIP(507));
    EXPECT_GE(form.GetClientSize().y, form.FromDIP(206));
    // Moving and closing only: no minimising, maximising or resizing offered by the desktop.
    constexpr long kMove = 4, kClose = 32;
    EXPECT_EQ(MotifFunctions(form), kMove | kClose);
    EXPECT_FALSE(form.GetIcons().IsEmpty());
    const int checkBox = wxRendererNative::Get().GetCheckBoxSize(form.lstList).x;
    for (unsigned i = 0; i < form.lstList->GetCount(); ++i) {
        const wxString entry = form.lstList->GetString(i);
        EXPECT_LE(form.lstList->GetTextExtent(entry).x + checkBox, form.lstList->GetClientSize().x)
            << entry;
    }
    for (wxControl* control : std::initializer_list<wxControl*>{
             form.cmbShare, form.lblPath, form.cmbCORBA, form.cmbExPathes, form.lblExPathes,
             form.btnOK, form.btnCancel}) {
        EXPECT_LE(control->GetTextExtent(control->GetLabel()).x, control->GetClientSize().x)
            << control->GetLabel();
    }
    for (wxStaticBox* box : {form.grpType, form.grpList}) {
        EXPECT_LE(box->GetTextExtent(box->GetLabel()).x, box->GetClientSize().x);
    }
    form.Hide();
}

// ---- Start, interactive, against the reference server ----

TMainFormWindow* ShownMainForm();
void WhenMainForm(std::function<void(TMainFormWindow&)> action);

TEST_F(MainFormTest, TheServersCloseRequestClosesTheForm) {
    VELM_REQUIRE_DISPLAY();
    GlobalUpdaterParams->SetResData(kDescription);
    WhenMainForm([](TMainFormWindow&) { Dialogs()->CloseMainWindow(); });
    TMainFormWindow form;
    form.RunUntilClosed();
    EXPECT_TRUE(form.Closed());
    // Without a main window there is nothing to close.
    Dialogs()->CloseMainWindow();
}

TMainFormWindow* ShownMainForm() {
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* form = dynamic_cast<TMainFormWindow*>(window);
            form != nullptr && form->IsShown()) {
            return form;
        }
    }
    return nullptr;
}

// Runs the action on the main form once it is on the screen.
void WhenMainForm(std::function<void(TMainFormWindow&)> action) {
    WhenFound<TMainFormWindow>(ShownMainForm, std::move(action));
}

class InteractiveRunTest : public ::testing::Test {
  protected:
    InteractiveRunTest() {
        WriteFile(temp_ / "description.xml", kDescription);
        WriteFile(temp_ / "server.ini", "[CLIENTUPDATE]\nclient_resource_description_file=" +
                                            (temp_ / "description.xml") + "\n");
        WriteFile(Pub() + "/core.BPL", "new core");
        WriteFile(Pub() + "/extra.BPL", "extra");
        server_.Start(
            {"--config", temp_ / "server.ini", "--log", temp_ / "server.log", "--publish", Pub()});
        WriteFile(env.Client() + "/Velm2Clnt.ini",
                  "[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + server_.Url() + "\n");
        WriteFile(env.Client() + "/core.BPL", "old core");
        InstallUpdaterWindows();
    }
    ~InteractiveRunTest() override {
        SetMainFormShower(nullptr);
        SetProgFormMaker(nullptr);
    }
    std::string Pub() const { return temp_ / "pub"; }
    std::string Read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir temp_;
    UpdaterTestEnv env;
    AppServerProcess server_;
};

TEST_F(InteractiveRunTest, OkWithTheServerKindUpdatesTheClientFolder) {
    VELM_REQUIRE_DISPLAY();
    std::string finished;
    bool okWasOff = false;
    WhenMainForm([&](TMainFormWindow& form) {
        form.cmbCORBA->SetValue(true);
        form.aclPropertyUpdate();
        // The final message of the update is answered when it comes.
        WhenModal(
            [&](wxDialog& d) {
                auto& box = static_cast<TMsgDlg&>(d);
                finished = FromWx(box.Message()->GetValue());
                okWasOff = !form.btnOK->IsEnabled();
                Press(box.Buttons().front());
            },
            60000);
        Press(form.btnOK);
    });
    TMainForm::Start();
    EXPECT_EQ(finished, "Процесс обновления завершен");  // as given, no full stop added
    EXPECT_TRUE(okWasOff);                               // OK stays off while its update runs
    EXPECT_EQ(Read(env.Client() + "/core.BPL"), "new core");
    EXPECT_EQ(Read(env.Client() + "/extra.BPL"), "extra");
    EXPECT_EQ(GlobalUpdaterParams->_UpdateKind(), 2);
    EXPECT_EQ(ShownMainForm(), nullptr);
}

TEST_F(InteractiveRunTest, CancelLeavesTheFolderUntouched) {
    VELM_REQUIRE_DISPLAY();
    WhenMainForm([](TMainFormWindow& form) { Press(form.btnCancel); });
    TMainForm::Start();
    EXPECT_EQ(Read(env.Client() + "/core.BPL"), "old core");
    EXPECT_FALSE(fs::exists(env.Client() + "/extra.BPL"));
    EXPECT_EQ(ShownMainForm(), nullptr);
}

}  // namespace
}  // namespace velm::test
