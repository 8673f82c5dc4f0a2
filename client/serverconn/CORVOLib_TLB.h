// The interfaces of the server-interface library corvo ("corvo.so"), in the binary form of
// ComAbi.h. The updater's CORBA connection (NServerConnCorba.h) drives them, and the corvo
// stand-in under testing/corvo implements them; nothing else includes this header.
//
// Operations are declared in slot order; what the connection relies on:
//   IORBProvider        Initialize(1) once before anything else
//   IORBProviderSSL     SetSSLMode(-1) and the four TLS texts of the certificate provider
//   IService            SetLocation, SetSessionID, SetTimeout(-1: the library's default),
//                       SetKeepAlive(0: a new connection per call)
//   ITransactEngine(Ex) the job calls; byte blocks come from the task allocator
//   IDataSetProvider    GetMetadata: three arrays (fields, header, params) of four parallel
//                       arrays (types, names, lengths, scales)
// Objects of the library are used by one thread at a time, but the connection may use the
// transaction engine from a background job while the main thread waits.
#pragma once

#include "client/common/ComAbi.h"

namespace velm::corvo {

using com::HRESULT;
using com::IComUnknown;
using com::TComVariant;
using com::TGUID;

class IORBProvider : public IComUnknown {
  public:
    virtual HRESULT GetInitialized(std::int32_t* mode) = 0;
    virtual HRESULT Initialize(std::int32_t mode) = 0;

  protected:
    ~IORBProvider() = default;
};

class IORBProviderSSL : public IComUnknown {
  public:
    virtual HRESULT GetSSLMode(std::int32_t* mode) = 0;
    virtual HRESULT SetSSLMode(std::int32_t mode) = 0;
    virtual HRESULT SetCertificate(const char* text) = 0;
    virtual HRESULT SetPrivateKey(const char* text) = 0;
    virtual HRESULT SetPrivateKeyPassword(const char* text) = 0;
    virtual HRESULT SetCACertificate(const char* text) = 0;

  protected:
    ~IORBProviderSSL() = default;
};

class IService : public IComUnknown {
  public:
    virtual HRESULT GetLocation(char** location) = 0;
    virtual HRESULT SetLocation(const char* location) = 0;
    virtual HRESULT GetSessionID(std::int32_t* id) = 0;
    virtual HRESULT SetSessionID(std::int32_t id) = 0;
    virtual HRESULT GetTimeout(std::int32_t* milliseconds) = 0;
    virtual HRESULT SetTimeout(std::int32_t milliseconds) = 0;
    virtual HRESULT GetKeepAlive(std::int32_t* keep) = 0;
    virtual HRESULT SetKeepAlive(std::int32_t keep) = 0;

  protected:
    ~IService() = default;
};

class IDataSetProvider : public IService {
  public:
    virtual HRESULT GetProviderNames(TComVariant* names) = 0;
    virtual HRESULT GetMetadata(const char* providerName, TComVariant* metadata) = 0;

  protected:
    ~IDataSetProvider() = default;
};

class ITransactEngine : public IService {
  public:
    virtual HRESULT ProcessJob(const char* task, char** answer) = 0;
    virtual HRESULT StartJob(const char* task, std::int32_t* jobID) = 0;
    virtual HRESULT FetchJob(std::int32_t jobID, char** answer) = 0;
    // Six elements: global work amount, global completion, global task name, local work amount,
    // local completion, local task name.
    virtual HRESULT GetJobStatus(std::int32_t jobID, TComVariant* status) = 0;
    virtual HRESULT CancelJob(std::int32_t jobID, std::int16_t* ok) = 0;

  protected:
    ~ITransactEngine() = default;
};

class ITransactEngineEx : public IComUnknown {
  public:
    virtual HRESULT ProcessJobEx(std::int32_t size, const std::uint8_t* data,
                                 std::int32_t* resultSize, std::uint8_t** result) = 0;
    virtual HRESULT FetchJobEx(std::int32_t jobID, std::int32_t* resultSize,
                               std::uint8_t** result) = 0;

  protected:
    ~ITransactEngineEx() = default;
};

class ISessionProvider : public IService {
  protected:
    ~ISessionProvider() = default;
};

// The four texts of a client certificate for the TLS connection of a user.
class ISSLCertificateProvider : public IComUnknown {
  public:
    virtual HRESULT GetCertificate(const char* userName, char** text) = 0;
    virtual HRESULT GetPrivateKey(const char* userName, char** text) = 0;
    virtual HRESULT GetPrivateKeyPassword(const char* userName, char** text) = 0;
    virtual HRESULT GetCACertificate(char** text) = 0;

  protected:
    ~ISSLCertificateProvider() = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as a constant.
#define VELM_GUID(d1, d2, d3, a, b, c, d, e, f, g, h) \
    TGUID {                                           \
        d1, d2, d3, {                                 \
            a, b, c, d, e, f, g, h                    \
        }                                             \
    }

inline constexpr TGUID CLASS_ORBProvider =
    VELM_GUID(0xDD4EDEFA, 0x9DFF, 0x4A53, 0x99, 0x3D, 0x81, 0xDF, 0x64, 0xC1, 0xEB, 0xA9);
inline constexpr TGUID IID_IORBProvider =
    VELM_GUID(0xDEB23949, 0x1C82, 0x4F64, 0xB1, 0x6E, 0xC4, 0xD4, 0xAE, 0x2E, 0xF8, 0x4C);
inline constexpr TGUID IID_IORBProviderSSL =
    VELM_GUID(0xA86FBD91, 0xD414, 0x4197, 0x90, 0x31, 0xAE, 0x64, 0x62, 0x3F, 0x96, 0x58);
inline constexpr TGUID CLASS_DataSetProvider =
    VELM_GUID(0x267B87D1, 0x7FB2, 0x4CF3, 0xA6, 0x52, 0x87, 0x38, 0x82, 0xBD, 0xF4, 0x02);
inline constexpr TGUID IID_IDataSetProvider =
    VELM_GUID(0x045B5F7C, 0x8761, 0x4B67, 0xA0, 0xCB, 0x61, 0xE2, 0xD6, 0x39, 0x48, 0x83);
inline constexpr TGUID CLASS_TransactEngine =
    VELM_GUID(0xFF070A59, 0xE236, 0x4D80, 0x8F, 0x2B, 0x9F, 0x07, 0xBF, 0xFF, 0xAA, 0xD9);
inline constexpr TGUID IID_ITransactEngine =
    VELM_GUID(0x2EEB7923, 0xB34D, 0x4B72, 0xA9, 0x9E, 0x97, 0x3D, 0xFA, 0xAC, 0x07, 0x2D);
inline constexpr TGUID IID_ITransactEngineEx =
    VELM_GUID(0x4BC670C9, 0x9C2A, 0x44E9, 0x85, 0xB9, 0x43, 0xCA, 0xDD, 0x2F, 0xC8, 0x98);
inline constexpr TGUID CLASS_SessionProvider =
    VELM_GUID(0x555CDEF4, 0xEBEE, 0x494B, 0x85, 0x9B, 0xB9, 0x8B, 0xE1, 0xB2, 0x20, 0x21);
inline constexpr TGUID IID_ISessionProvider =
    VELM_GUID(0xBB5A3643, 0xD0D1, 0x4BEB, 0xA4, 0x5E, 0x13, 0xAB, 0x6F, 0xDB, 0x3E, 0x8F);
inline constexpr TGUID IID_ISSLCertificateProvider =
    VELM_GUID(0xDD63E950, 0x4BA9, 0x4BC8, 0x8A, 0x00, 0x6D, 0x50, 0xC1, 0x27, 0x9C, 0xE4);
inline constexpr TGUID IID_IService =
    VELM_GUID(0xA86FBD91, 0xD414, 0x4197, 0x90, 0x31, 0xAE, 0x64, 0x62, 0x3F, 0x96, 0x57);

#undef VELM_GUID

}  // namespace velm::corvo
