// The binary interface between the updater and the in-process component libraries it loads
// straight from their files (the server-interface library corvo and the client's own
// libraries). A library that implements this header can be loaded by the COM class table
// (KsComObj.h) without any system registration.
//
// What a library provides:
//   - interfaces as C++ abstract classes derived from `IComUnknown`, each with an interface
//     identifier; objects are reference counted (`AddRef`/`Release`) and queried for their other
//     interfaces with `QueryInterface`;
//   - an exported function `ComGetTypeLibInfo` that describes its type library (the library's
//     name and its co-classes, each with its name and class identifier);
//   - an exported function `DllGetClassObject` that hands out the class factory of a class;
//   - optionally an exported function `ComGetErrorText` that gives the text of the last failed
//     call made on the calling thread, so that the caller can show the library's own message.
//
// Both sides are built with the same C++ ABI (Itanium on this platform): the virtual-function
// tables of the abstract classes are the call interface. No C++ exception may cross it: every
// method reports failure through its `HRESULT`. Memory handed across (texts, arrays, byte blocks)
// comes from the task allocator (`ComTaskMemAlloc`, the C library's heap here) and is freed by
// whoever receives it; texts are UTF-8 and NUL-terminated.
//
// Threads: the header itself keeps no state. Objects say per interface which threads may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace velm::com {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

inline constexpr bool Succeeded(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool Failed(HRESULT hr) {
    return hr < 0;
}

// A class or interface identifier; its text form is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct TGUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
    friend constexpr bool operator==(const TGUID& a, const TGUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i]) {
                return false;
            }
        }
        return true;
    }
};

// ---- Task allocator ----

inline void* ComTaskMemAlloc(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}
inline void ComTaskMemFree(void* block) {
    std::free(block);
}

// A UTF-8 text from the task allocator (null on exhaustion).
inline char* ComStrAlloc(std::string_view text) {
    auto* copy = static_cast<char*>(ComTaskMemAlloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// ---- Variants ----

// Variant kinds. Arrays are always arrays of variants (kVarArray | kVarVariant).
enum TVarType : std::uint16_t {
    kVarEmpty = 0,
    kVarNull = 1,
    kVarInt = 3,    // 32-bit integer
    kVarStr = 8,    // UTF-8 text from the task allocator
    kVarBool = 11,  // -1 true, 0 false
    kVarVariant = 12,
    kVarArray = 0x2000,
};

struct TComVariant;

// A one- or two-dimensional array of variants. Element (i, j) sits at index
// (i - LowBound[0]) + (j - LowBound[1]) * Count[0] of `Data`: the first index varies fastest.
struct TComSafeArray {
    std::uint16_t Dims;  // 1 or 2
    std::int32_t LowBound[2];
    std::uint32_t Count[2];
    TComVariant* Data;  // Count[0] * Count[1] elements (Count[1] is 1 for one dimension)
};

struct TComVariant {
    std::uint16_t vt;
    union {
        std::int32_t intVal;
        std::int16_t boolVal;
        char* strVal;
        TComSafeArray* arrayVal;
    };
};

inline void ComVariantInit(TComVariant& v) {
    v.vt = kVarEmpty;
    v.arrayVal = nullptr;
}

inline std::size_t ComSafeArrayElementCount(const TComSafeArray& array) {
    return static_cast<std::size_t>(array.Count[0]) * (array.Dims == 2 ? array.Count[1] : 1u);
}

inline void ComSafeArrayDestroy(TComSafeArray* array);

// Frees what the variant owns and leaves it empty.
inline void ComVariantClear(TComVariant& v) {
    if (v.vt == kVarStr) {
        ComTaskMemFree(v.strVal);
    } else if (v.vt == (kVarArray | kVarVariant)) {
        ComSafeArrayDestroy(v.arrayVal);
    }
    ComVariantInit(v);
}

// A new array of empty variants with the given dimensions (count1 ignored for one dimension);
// null on exhaustion.
inline TComSafeArray* ComSafeArrayCreate(std::uint16_t dims, std::uint32_t count0,
                                         std::uint32_t count1 = 1) {
    auto* array = static_cast<TComSafeArray*>(ComTaskMemAlloc(sizeof(TComSafeArray)));
    if (!array) {
        return nullptr;
    }
    array->Dims = dims == 2 ? 2 : 1;
    array->LowBound[0] = array->LowBound[1] = 0;
    array->Count[0] = count0;
    array->Count[1] = array->Dims == 2 ? count1 : 1;
    const std::size_t n = ComSafeArrayElementCount(*array);
    array->Data = static_cast<TComVariant*>(ComTaskMemAlloc(n * sizeof(TComVariant)));
    if (!array->Data) {
        ComTaskMemFree(array);
        return nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) {
        ComVariantInit(array->Data[i]);
    }
    return array;
}

inline void ComSafeArrayDestroy(TComSafeArray* array) {
    if (!array) {
        return;
    }
    const std::size_t n = ComSafeArrayElementCount(*array);
    for (std::size_t i = 0; i < n; ++i) {
        ComVariantClear(array->Data[i]);
    }
    ComTaskMemFree(array->Data);
    ComTaskMemFree(array);
}

// ---- Interfaces ----

// The basic interface of every object.
class IComUnknown {
  public:
    virtual HRESULT QueryInterface(const TGUID& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

  protected:
    ~IComUnknown() = default;
};

inline constexpr TGUID IID_IComUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Makes the objects of one class.
class IComClassFactory : public IComUnknown {
  public:
    // `outer` must be null (no aggregation: CLASS_E_NOAGGREGATION).
    virtual HRESULT CreateInstance(IComUnknown* outer, const TGUID& iid, void** object) = 0;
    virtual HRESULT LockServer(std::int32_t lock) = 0;

  protected:
    ~IComClassFactory() = default;
};

inline constexpr TGUID IID_IComClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- Library exports ----

struct TComCoClassInfo {
    const char* Name;
    TGUID ClassID;
};

struct TComTypeLibInfo {
    const char* Name;
    std::uint32_t ClassCount;
    const TComCoClassInfo* Classes;
};

// "ComGetTypeLibInfo": the description of the library's type library; static data that lives as
// long as the library is loaded.
using TComGetTypeLibInfo = const TComTypeLibInfo* (*)();
// "DllGetClassObject": the class factory (`iid` IID_IComClassFactory) of a class;
// CLASS_E_CLASSNOTAVAILABLE for a class the library does not make.
using TDllGetClassObject = HRESULT (*)(const TGUID* classID, const TGUID* iid, void** object);
// "ComGetErrorText" (optional): the text of the last failed call on the calling thread, from the
// task allocator; S_FALSE and null when there is none.
using TComGetErrorText = HRESULT (*)(char** text);

inline constexpr const char* kComGetTypeLibInfoName = "ComGetTypeLibInfo";
inline constexpr const char* kDllGetClassObjectName = "DllGetClassObject";
inline constexpr const char* kComGetErrorTextName = "ComGetErrorText";

// ---- Owning pointer ----

// Holds one reference of an interface and releases it on destruction.
template <class T>
class TComPtr {
  public:
    TComPtr() = default;
    // Takes over a reference the caller owns.
    explicit TComPtr(T* owned) : FPtr(owned) {}
    TComPtr(const TComPtr& other) : FPtr(other.FPtr) {
        if (FPtr) {
            FPtr->AddRef();
        }
    }
    TComPtr(TComPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
    TComPtr& operator=(TComPtr other) noexcept {
        std::swap(FPtr, other.FPtr);
        return *this;
    }
    ~TComPtr() { Reset(); }

    void Reset() {
        if (FPtr) {
            std::exchange(FPtr, nullptr)->Release();
        }
    }
    T* Get() const { return FPtr; }
    T* operator->() const { return FPtr; }
    explicit operator bool() const { return FPtr != nullptr; }
    // For an out argument: releases what is held and hands out the slot.
    void** OutVoid() {
        Reset();
        return reinterpret_cast<void**>(&FPtr);
    }
    T** Out() {
        Reset();
        return &FPtr;
    }
    // Another interface of the same object; empty when it does not have it.
    template <class U>
    TComPtr<U> Query(const TGUID& iid) const {
        TComPtr<U> result;
        if (FPtr && Failed(FPtr->QueryInterface(iid, result.OutVoid()))) {
            result.Reset();
        }
        return result;
    }

  private:
    T* FPtr = nullptr;
};

}  // namespace velm::com
