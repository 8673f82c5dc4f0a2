// A component library for the class-table tests: "TestLib.Good" makes objects, the factory of
// "TestLib.Failing" refuses with a text of its own. Built without the exports (VELM_NO_EXPORTS)
// it stands for a library that is not one of ours.
#include <atomic>
#include <string>

#include "client/common/ComAbi.h"

#ifndef VELM_NO_EXPORTS
namespace {

using namespace velm::com;

constexpr TGUID kGood = {0x1B2C3D4E, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr TGUID kFailing = {0x1B2C3D4E, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};

// Set only by a failing CreateInstance and read by ComGetErrorText on the same thread; nothing
// clears it, so once set, later calls on that thread keep returning the old text.
thread_local std::string LastError;

class TObject final : public IComUnknown {
  public:
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        if (iid != IID_IComUnknown) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = this;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override {
        const std::uint32_t left = --FRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    // Starts at 1 for the reference held by whoever called new; the matching Release is what
    // deletes the object.
    std::atomic<std::uint32_t> FRefs{1};
};

class TFactory final : public IComClassFactory {
  public:
    explicit TFactory(bool fails) : FFails(fails) {}
    HRESULT QueryInterface(const TGUID& iid, void** object) override {
        if (iid != IID_IComUnknown && iid != IID_IComClassFactory) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IComClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++FRefs; }
    std::uint32_t Release() override {
        const std::uint32_t left = --FRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // The outer object argument is ignored.
    HRESULT CreateInstance(IComUnknown*, const TGUID& iid, void** object) override {
        if (FFails) {
            LastError = "Фабрика отказала";
            return E_FAIL;
        }
        auto* made = new TObject;
        // On success QueryInterface raises the count from 1 to 2 and the Release below drops it to
        // 1, leaving the caller the sole owner; on E_NOINTERFACE the count goes from 1 to 0 and
        // the object is deleted.
        const HRESULT result = made->QueryInterface(iid, object);
        made->Release();
        return result;
    }
    // Locking is accepted and does nothing.
    HRESULT LockServer(std::int32_t) override { return S_OK; }

  private:
    bool FFails;
    std::atomic<std::uint32_t> FRefs{1};
};

const TComCoClassInfo kClasses[] = {{"Good", kGood}, {"Failing", kFailing}};
// The 2 matches the two entries of kClasses.
const TComTypeLibInfo kInfo = {"TestLib", 2, kClasses};

}  // namespace

extern "C" const TComTypeLibInfo* ComGetTypeLibInfo() {
    return &kInfo;
}

extern "C" HRESULT DllGetClassObject(const TGUID* classID, const TGUID* iid, void** object) {
    // Only the two class IDs above get a factory; any other gets CLASS_E_CLASSNOTAVAILABLE.
    if (*classID != kGood && *classID != kFailing) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // Same ownership pattern as CreateInstance: the caller ends with the only reference, or none.
    auto* factory = new TFactory(*classID == kFailing);
    const HRESULT result = factory->QueryInterface(*iid, object);
    factory->Release();
    return result;
}

extern "C" HRESULT ComGetErrorText(char** text) {
    *text = LastError.empty() ? nullptr : ComStrAlloc(LastError);
    // S_FALSE with a null text means nothing has been recorded on this thread.
    return *text ? S_OK : S_FALSE;
}
#else
// In this build none of the component entry points exist, only this function.
extern "C" int VelmNothingExported() {
    return 0;
}
#endif
