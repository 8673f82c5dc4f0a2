// The token PIN before a signature, with a scripted user interface in place of the question
// window: what the question shows, wrong PINs checked against the token while the question is
// open, cancelling, and how long the login lasts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>

#include "platform/Exception.h"
#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/service/ServKeyGate.h"
#include "tests/quillhost/TestSupport.h"
#include "tests/quillhost/TokenSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;

// Answers each question by typing the scripted PINs into Verify, in order, the way the window
// does; then the scripted final kind.
class TScriptedUi : public IServiceUi {
  public:
    std::deque<std::string> Pins;
    TAnswerKind Kind = TAnswerKind::Accepted;
    bool Remember = false;
    std::vector<TUserQuestion> Asked;
    std::vector<TVerifyResult> Results;

    void Run(const std::string&, const std::function<void()>&) override {}
    void Wake() override {}
    bool AskAllowOrigin(const std::string&) override { return false; }
    void SetForgetHandler(std::function<void()>) override {}
    TUserAnswer Ask(const TUserQuestion& q) override {
        Asked.push_back(q);
        TUserAnswer a;
        if (Kind != TAnswerKind::Accepted || q.Secret == TSecretKind::None) {
            a.Kind = Kind;
            return a;
        }
        for (int i = 0; i < q.MaxTries && !Pins.empty(); ++i) {
            TSecret pin(Pins.front());
            Pins.pop_front();
            const TVerifyResult r = q.Verify(pin);
            Results.push_back(r);
            if (r.Accepted) {
                a.Kind = TAnswerKind::Accepted;
                a.Secret = std::move(pin);
                a.RememberSecret = Remember;
                return a;
            }
            if (r.Final) {
                a.Kind = TAnswerKind::Failed;
                a.FailMessage = r.Message;
                return a;
            }
        }
        a.Kind = TAnswerKind::Failed;
        a.FailMessage = Results.empty() ? "" : Results.back().Message;
        return a;
    }
};

class TNoLog : public ILogger {
  public:
    std::string LogFileName() override { return {}; }
    void Write(std::string_view) override {}
    void WriteLine(std::string_view) override {}
};

class ServTokenTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new test::TTempHome();
        root_ = home_->Path() + "/tokens";
        fs::create_directories(root_);
        ::setenv("VELM_P11TOKEN_DIR", root_.c_str(), 1);
        home_->SetProviders(test::TokenProviderConfig("GOST token", test::TokenModulePath()));
        key_ = home_->Path() + "/k.pem";
        test::Run(test::OpenSsl() + " genpkey " + test::Engine() +
                  " -algorithm gost2012_256 -pkeyopt paramset:A -out " + key_);
        test::Run(test::OpenSsl() + " req " + test::Engine() + " -new -x509 -key " + key_ +
                  " -utf8 -subj /O=Учреждение/CN=Иванов -days 2 -outform DER -out " +
                  home_->Path() + "/c.der");
        const std::string der = test::ReadText(home_->Path() + "/c.der");
        cert_ = TBytes(der.begin(), der.end());
    }
    static void TearDownTestSuite() { delete home_; }
    void TearDown() override { p11::LogoutAll(); }

    // Approves signing 3 documents with the token's key, as Sign does.
    TKeyGrant Unlock(TScriptedUi* ui) {
        TKeyGate gate(*ui, "");
        return Approve(gate);
    }
    TKeyGrant Approve(TKeyGate& gate) {
        const auto info = CertificateInfoFromBytes(cert_);
        TKeyUse use;
        use.Origin = "https://buh.example.org";
        use.DocumentCount = 3;
        use.Subject = info->SubjectName();
        use.Organisation = info->SubjectOrg();
        use.Token = TokenOfCertificate(cert_);
        TNoLog log;
        return gate.Approve(use, log);
    }
    static p11::TToken Token() { return p11::FindCertificate(cert_)->Token; }
    // The code of the refusal (or of the operating-system error) the call throws; 0 for none.
    template <class Call>
    static std::int64_t CodeOf(Call call) {
        try {
            call();
        } catch (const EKeyUseRefused& e) {
            return e.Code();
        } catch (const EOSError& e) {
            return static_cast<std::uint32_t>(e.ErrorCode());
        }
        return 0;
    }

    inline static test::TTempHome* home_ = nullptr;
    inline static std::string root_, key_;
    inline static TBytes cert_;
};

TEST_F(ServTokenTest, TheQuestionAsksForThePinAndChecksItWithTheToken) {
    test::TTestToken t(root_, 0, "Бухгалтерия", "B1", "1234");
    t.AddKeyPair(key_, cert_, {1});
    TScriptedUi ui;
    ui.Pins = {"0000", "1234"};
    TKeyGrant grant = Unlock(&ui);
    ASSERT_TRUE(grant.TokenLogin);
    ASSERT_EQ(ui.Asked.size(), 1u);
    const TUserQuestion& q = ui.Asked[0];
    EXPECT_EQ(q.Secret, TSecretKind::Pin);
    EXPECT_EQ(q.SecretLabel, "Бухгалтерия");
    EXPECT_EQ(q.Origin, "https://buh.example.org");
    EXPECT_EQ(q.Action, TQuestionAction::Sign);
    EXPECT_EQ(q.DocumentCount, 3u);
    EXPECT_EQ(q.Subject, "Иванов");
    EXPECT_EQ(q.Organisation, "Учреждение");
    EXPECT_TRUE(q.OfferRememberSecret);
    ASSERT_EQ(ui.Results.size(), 2u);
    EXPECT_EQ(ui.Results[0].Message, "Неверный PIN-код");
    EXPECT_EQ(ui.Results[0].Status, "осталось мало попыток");
    EXPECT_TRUE(ui.Results[1].Accepted);
    EXPECT_TRUE(p11::IsLoggedIn(Token()));
    // Not remembered: logged out when the request ends, and asked again next time.
    grant = {};
    EXPECT_FALSE(p11::IsLoggedIn(Token()));
    TKeyGate gate(ui, "");
    ui.Pins = {"1234"};
    ui.Remember = true;
    Approve(gate);
    // Remembered: the login stays; the next request asks without the PIN field.
    EXPECT_TRUE(p11::IsLoggedIn(Token()));
    Approve(gate);
    ASSERT_EQ(ui.Asked.size(), 3u);
    EXPECT_EQ(ui.Asked[2].Secret, TSecretKind::None);
    EXPECT_TRUE(p11::IsLoggedIn(Token()));
    // "Забыть пароли и разрешения" logs out.
    gate.Forget();
    EXPECT_FALSE(p11::IsLoggedIn(Token()));
    t.Remove();
}

TEST_F(ServTokenTest, CancelLockAndNoTokenAnswerWithoutSigning) {
    test::TTestToken t(root_, 1, "Казначейство", "K1", "1234");
    t.AddKeyPair(key_, cert_, {2});
    TScriptedUi ui;
    ui.Kind = TAnswerKind::Cancelled;
    EXPECT_EQ(CodeOf([&] { Unlock(&ui); }), 0x8010006E);  // SCARD_W_CANCELLED_BY_USER
    EXPECT_EQ(t.PinFails(), 0);
    // Ten wrong PINs in two requests lock the token; the second request ends as locked.
    ui.Kind = TAnswerKind::Accepted;
    ui.Pins = {"1", "2", "3", "4", "5"};
    EXPECT_EQ(CodeOf([&] { Unlock(&ui); }), static_cast<std::int64_t>(p11::kWrongPin));
    EXPECT_EQ(t.PinFails(), 5);
    ui.Pins = {"6", "7", "8", "9", "10"};
    EXPECT_EQ(CodeOf([&] { Unlock(&ui); }), static_cast<std::int64_t>(p11::kPinLocked));
    EXPECT_TRUE(ui.Results.back().Final);
    // Locked: refused without a question.
    const std::size_t asked = ui.Asked.size();
    EXPECT_EQ(CodeOf([&] { Unlock(&ui); }), static_cast<std::int64_t>(p11::kPinLocked));
    EXPECT_EQ(ui.Asked.size(), asked);
    // The token pulled out: named, not asked for.
    t.Remove();
    EXPECT_EQ(CodeOf([&] { Unlock(&ui); }), static_cast<std::int64_t>(p11::kNoSmartCard));
    EXPECT_EQ(ui.Asked.size(), asked);
}

}  // namespace
}  // namespace velm
