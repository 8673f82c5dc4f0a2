// A GOST hardware token for tests: a PKCS#11 module whose tokens live in a folder.
//
// The folder is named by the environment variable VELM_P11TOKEN_DIR, read at C_Initialize. Each
// slot is a sub-folder "slot<N>" (N = 0..15, the slot ID):
//
//   slot<N>/token.conf     label=..., serial=..., pin=...     (the token's identity and user PIN);
//                          write=user: every object is written only after C_Login, as some
//                          tokens have it (by default public objects need no login)
//   slot<N>/present        the token is inserted while this file exists
//   slot<N>/pin-fails      wrong user PINs in a row; 10 lock the PIN until a right one is set
//                          by hand (the file removed)
//   slot<N>/objects/<n>    one object per file: "<attribute type hex>=<value hex>" lines
//
// Presence is looked at in every call, so a test pulls the token out by removing "present":
// the slot's sessions end and its login is lost, as with a real token.
//
// Mechanisms: CKM_GOSTR3410_KEY_PAIR_GEN and CKM_GOSTR3410 (GOST R 34.10-2001 and 2012 with 256
// bits), the TK-26 CKM_GOSTR3410_512_KEY_PAIR_GEN and CKM_GOSTR3410_512. The signature mechanisms
// take the hash value as GOST R 34.11 returns it and give s || r, each big-endian (the same
// 64 or 128 bytes a CMS signature carries). Key objects hold what the TK-26 extensions define:
// CKA_VALUE (private key little-endian; public key X || Y little-endian), CKA_GOSTR3410_PARAMS
// and CKA_GOSTR3411_PARAMS (DER of the parameter set OIDs). Private objects are seen only after
// C_Login; the value of a sensitive key is never given out.
//
// The GOST algorithms come from the OpenSSL GOST engine (path in VELM_P11TOKEN_ENGINE, else the
// build's one). All calls run under one lock.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef VELM_GOST_ENGINE_PATH
#define VELM_GOST_ENGINE_PATH "/usr/lib/x86_64-linux-gnu/engines-3/gost.so"
#endif

// The vendor values of the TK-26 extensions.
#define CK_VENDOR_TK26 0xD4321000UL
#define CKK_GOSTR3410_512 (CK_VENDOR_TK26 | 0x003UL)
#define CKA_GOSTR3410_512PARAMS (CK_VENDOR_TK26 | 0x004UL)
#define CKM_GOSTR3410_512_KEY_PAIR_GEN (CK_VENDOR_TK26 | 0x005UL)
#define CKM_GOSTR3410_512 (CK_VENDOR_TK26 | 0x006UL)

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kMaxPinFails = 10;
constexpr CK_ULONG kMaxSlots = 16;

// ---- small DER helpers ---------------------------------------------------------------------

Bytes Tlv(unsigned char tag, const Bytes& content) {
    // Builds one DER element: the tag, then the length in short form below 128 or in long form
    // with one or two length bytes, then the content. For example, 200 content bytes give the
    // length bytes 0x81 0xC8, and 300 give 0x82 0x01 0x2C.
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in the order given. The DER builders below use it to lay sibling elements one
// after another inside a SEQUENCE.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Reads one TLV at `pos`; returns false on malformed input.
bool ReadTlv(const Bytes& in, std::size_t& pos, unsigned char& tag, std::size_t& start,
             std::size_t& len) {
    // At least a tag byte and a first length byte must remain. On any false return, `pos` and the
    // outputs are left as they were.
    if (pos + 2 > in.size()) {
        return false;
    }
    tag = in[pos];
    std::size_t n = in[pos + 1];
    std::size_t at = pos + 2;
    // Long form: the low seven bits count the length bytes that follow. A count of 0 (indefinite
    // length) or more than 3 is refused. For example, 30 81 C8 gives tag 0x30, a count of 1, a
    // length of 200, and `start` at pos + 3.
    if (n & 0x80) {
        const std::size_t count = n & 0x7F;
        if (count == 0 || count > 3 || at + count > in.size()) {
            return false;
        }
        n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            n = (n << 8) | in[at++];
        }
    }
    // The content must fit in the input. On success, `pos` moves past the whole element, so
    // callers can walk siblings by calling again.
    if (at + n > in.size()) {
        return false;
    }
    start = at;
    len = n;
    pos = at + n;
    return true;
}

Bytes Sub(const Bytes& in, std::size_t start, std::size_t len) {
    // The caller must keep `start + len` inside `in`. Both callers take these bounds from a
    // ReadTlv that succeeded.
    return Bytes(in.begin() + static_cast<long>(start),
                 in.begin() + static_cast<long>(start + len));
}

Bytes OidDer(const char* text) {
    // The second argument 1 makes OpenSSL accept only dotted numeric text, not names. The result
    // is the full DER of the OID, tag and length included, and it is empty if the text does not
    // parse.
    ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
    unsigned char* buf = nullptr;
    const int n = obj != nullptr ? i2d_ASN1_OBJECT(obj, &buf) : -1;
    ASN1_OBJECT_free(obj);
    Bytes out;
    if (n > 0) {
        out.assign(buf, buf + n);
    }
    OPENSSL_free(buf);
    return out;
}

std::string OidText(const Bytes& der) {
    const unsigned char* p = der.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    // An empty string comes back when `der` is not an OID. KeyAlgOf then treats it like any digest
    // other than the 2012 256-bit one.
    char text[128] = "";
    if (obj != nullptr) {
        OBJ_obj2txt(text, sizeof text, obj, 1);
    }
    ASN1_OBJECT_free(obj);
    return text;
}

std::string Hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : b) {
        // Two lowercase digits per byte, high nibble first. This is the value format of the object
        // files.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Bytes Unhex(const std::string& s) {
    Bytes out;
    // Reads pairs of hex digits. A trailing odd digit is dropped, so an empty string gives no
    // bytes.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---- the GOST engine -----------------------------------------------------------------------

// Shared with the program that loaded this module when it bound the engine first (the engine
// can be bound once per process).
ENGINE* Engine() {
    // The lambda runs once per process, and its result, null included, is kept. A failed load is
    // therefore not tried again in later calls.
    static ENGINE* engine = [] {
        // An engine named "gost" that is already in OpenSSL's list is reused and only initialised
        // again.
        for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
            if (std::strcmp(ENGINE_get_id(e), "gost") == 0) {
                if (ENGINE_init(e) != 1) {
                    ENGINE_free(e);
                    return static_cast<ENGINE*>(nullptr);
                }
                return e;
            }
        }
        const char* path = std::getenv("VELM_P11TOKEN_ENGINE");
        // Otherwise the dynamic engine loads the shared object. LIST_ADD puts it in the engine
        // list, so a later lookup by id finds it.
        ENGINE* e = ENGINE_by_id("dynamic");
        if (e == nullptr ||
            ENGINE_ctrl_cmd_string(e, "SO_PATH", path != nullptr ? path : VELM_GOST_ENGINE_PATH,
                                   0) != 1 ||
            ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) != 1 ||
            ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1 || ENGINE_init(e) != 1) {
            ENGINE_free(e);
            return static_cast<ENGINE*>(nullptr);
        }
        // Registering the key ASN.1 methods, key methods and digests lets d2i_PrivateKey and
        // EVP_PKEY_CTX_new_id find the GOST algorithms by NID.
        ENGINE_register_pkey_asn1_meths(e);
        ENGINE_register_pkey_meths(e);
        ENGINE_register_digests(e);
        return e;
    }();
    return engine;
}

constexpr char kDigest94Params[] = "1.2.643.2.2.30.1";
constexpr char kDigest256[] = "1.2.643.7.1.1.2.2";
constexpr char kDigest512[] = "1.2.643.7.1.1.2.3";

// The OpenSSL NID of a key algorithm and the OID text that PrivateKeyOf puts in the PrivateKeyInfo
// AlgorithmIdentifier.
struct TKeyAlg {
    int nid;
    const char* keyOid;
};

// The algorithm of a key object from its type and hash parameters.
std::optional<TKeyAlg> KeyAlgOf(CK_KEY_TYPE type, const std::string& digestOid) {
    // The 512-bit type does not look at the digest OID.
    if (type == CKK_GOSTR3410_512) {
        return TKeyAlg{NID_id_GostR3410_2012_512, "1.2.643.7.1.1.1.2"};
    }
    if (type != CKK_GOSTR3410) {
        return std::nullopt;
    }
    // For CKK_GOSTR3410, only kDigest256 selects the 2012 256-bit algorithm. Any other digest OID,
    // or an empty one, selects 2001.
    if (digestOid == kDigest256) {
        return TKeyAlg{NID_id_GostR3410_2012_256, "1.2.643.7.1.1.1.1"};
    }
    return TKeyAlg{NID_id_GostR3410_2001, "1.2.643.2.2.19"};
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// ---- objects and slots ---------------------------------------------------------------------

using Attrs = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

Bytes UlongBytes(CK_ULONG v) {
    // Stored in the host's byte order and width, the same way UlongOf reads it back.
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
Bytes BoolBytes(bool v) {
    return Bytes{static_cast<unsigned char>(v ? CK_TRUE : CK_FALSE)};
}
CK_ULONG UlongOf(const Attrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG def) {
    const auto it = a.find(t);
    // A missing value, or one whose size is not sizeof(CK_ULONG), gives `def`.
    if (it == a.end() || it->second.size() != sizeof(CK_ULONG)) {
        return def;
    }
    CK_ULONG v = 0;
    std::memcpy(&v, it->second.data(), sizeof v);
    return v;
}
bool BoolOf(const Attrs& a, CK_ATTRIBUTE_TYPE t, bool def) {
    const auto it = a.find(t);
    // A missing or empty value gives `def`. Any nonzero first byte counts as true.
    return it == a.end() || it->second.empty() ? def : it->second[0] != 0;
}

// Per-session state. `found` and `foundAt` are the search results of FindObjectsInit and a cursor
// into them, and `finding` marks an open search. A nonzero `signKey` marks an open signing
// operation; this works because no object handle is 0. `signMech` is the mechanism chosen at
// SignInit.
struct TSession {
    CK_SLOT_ID slot;
    CK_FLAGS flags;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t foundAt = 0;
    bool finding = false;
    CK_OBJECT_HANDLE signKey = 0;
    CK_MECHANISM_TYPE signMech = 0;
};

// Module state shared by every call under `mutex`. `loggedIn` is keyed by slot, so a login counts
// for all sessions of that token. `nextSession` starts at 1 and only grows, so 0 is never a
// session handle.
struct TState {
    std::mutex mutex;
    bool initialized = false;
    std::string root;
    std::map<CK_SESSION_HANDLE, TSession> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<CK_SLOT_ID, bool> loggedIn;
};

TState& State() {
    static TState state;
    return state;
}

std::string SlotDir(CK_SLOT_ID slot) {
    // `root` is set by Initialize, so this path is meaningful only once the module is initialised.
    return State().root + "/slot" + std::to_string(slot);
}

bool SlotExists(CK_SLOT_ID slot) {
    // Slot IDs 0 to 15 are accepted, and the sub-folder must exist. Presence of the token is a
    // separate check.
    return slot < kMaxSlots && fs::is_directory(SlotDir(slot));
}

bool Present(CK_SLOT_ID slot) {
    return SlotExists(slot) && fs::exists(SlotDir(slot) + "/present");
}

std::map<std::string, std::string> TokenConf(CK_SLOT_ID slot) {
    std::map<std::string, std::string> conf;
    // A missing file gives an empty map. Login then fails, because the expected PIN is empty.
    std::ifstream in(SlotDir(slot) + "/token.conf");
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            // Lines without '=' are skipped, and a repeated key keeps its last value.
            conf[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return conf;
}

int PinFails(CK_SLOT_ID slot) {
    // A missing or unreadable file counts as 0 failures.
    std::ifstream in(SlotDir(slot) + "/pin-fails");
    int n = 0;
    in >> n;
    return n;
}

void SetPinFails(CK_SLOT_ID slot, int n) {
    const std::string path = SlotDir(slot) + "/pin-fails";
    // A count of 0 removes the file rather than writing 0, so a token with no failures has no
    // pin-fails file.
    if (n == 0) {
        fs::remove(path);
        return;
    }
    std::ofstream(path, std::ios::trunc) << n << "\n";
}

// Ends what a removed token leaves behind: its sessions and its login.
void ForgetSlot(CK_SLOT_ID slot) {
    auto& s = State();
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        // Erase returns the next iterator, which keeps the walk valid while sessions are removed.
        it = it->second.slot == slot ? s.sessions.erase(it) : std::next(it);
    }
    s.loggedIn.erase(slot);
}

std::string ObjectsDir(CK_SLOT_ID slot) {
    return SlotDir(slot) + "/objects";
}

CK_OBJECT_HANDLE HandleOf(CK_SLOT_ID slot, unsigned long n) {
    // The slot plus one fills the bits from 24 up, and the object number fills the low 24 bits.
    // For example, object 5 in slot 0 gives 0x01000005. For any slot below kMaxSlots the handle is
    // nonzero.
    return ((slot + 1) << 24) | n;
}
CK_SLOT_ID SlotOfHandle(CK_OBJECT_HANDLE h) {
    // Reverses HandleOf. A handle below 1 << 24 wraps to a huge slot, which matches no session's
    // slot.
    return (h >> 24) - 1;
}
std::string ObjectPath(CK_OBJECT_HANDLE h) {
    // Only the low 24 bits name the file, so the path is the slot's objects folder plus the
    // decimal object number.
    return ObjectsDir(SlotOfHandle(h)) + "/" + std::to_string(h & 0xFFFFFF);
}

std::optional<Attrs> ReadObject(CK_OBJECT_HANDLE h) {
    std::ifstream in(ObjectPath(h));
    if (!in) {
        return std::nullopt;
    }
    Attrs a;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            // The key is parsed as hex and the value is unhexed. Lines without '=' are skipped.
            a[std::stoul(line.substr(0, eq), nullptr, 16)] = Unhex(line.substr(eq + 1));
        }
    }
    return a;
}

std::vector<CK_OBJECT_HANDLE> ListObjects(CK_SLOT_ID slot) {
    std::vector<CK_OBJECT_HANDLE> list;
    std::error_code ec;
    // With the error code set, a missing objects folder gives an empty list rather than an
    // exception.
    for (const auto& e : fs::directory_iterator(ObjectsDir(slot), ec)) {
        const std::string name = e.path().filename().string();
        // Only all-digit names are objects, so other files in the folder are ignored.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            list.push_back(HandleOf(slot, std::stoul(name)));
        }
    }
    // Sorted handles make searches return objects in number order, which is also creation order
    // because WriteObject takes numbers upward.
    std::sort(list.begin(), list.end());
    return list;
}

CK_RV WriteObject(CK_SLOT_ID slot, const Attrs& a, CK_OBJECT_HANDLE* out) {
    std::error_code ec;
    fs::create_directories(ObjectsDir(slot), ec);
    // The new number is one above the highest existing number, starting at 1. With objects 1, 2
    // and 5, the new object is 6. A number freed at the top is used again.
    unsigned long n = 1;
    for (const auto h : ListObjects(slot)) {
        n = std::max(n, (h & 0xFFFFFF) + 1);
    }
    std::ostringstream text;
    for (const auto& [type, value] : a) {
        // The map is ordered by type, so each file lists its attributes sorted by type, one hex
        // line each.
        text << std::hex << type << "=" << Hex(value) << "\n";
    }
    const CK_OBJECT_HANDLE h = HandleOf(slot, n);
    const std::string path = ObjectPath(h);
    std::ofstream file(path, std::ios::trunc);
    file << text.str();
    file.close();
    // A failed open or write leaves the stream failed, and that is reported as a device error.
    if (!file) {
        return CKR_DEVICE_ERROR;
    }
    ::chmod(path.c_str(), 0600);
    *out = h;
    return CKR_OK;
}

bool Visible(const Attrs& a, CK_SLOT_ID slot) {
    // Objects without CKA_PRIVATE, or with it false, are public. Private ones need a login on the
    // slot.
    return !BoolOf(a, CKA_PRIVATE, false) || State().loggedIn.count(slot) != 0;
}

// An object of the session's token that the session may see; nullopt for any other handle.
std::optional<Attrs> VisibleObject(CK_OBJECT_HANDLE obj, CK_SLOT_ID slot) {
    auto a = ReadObject(obj);
    // A handle from another slot, a missing file and a private object without login all give the
    // same nullopt. Callers turn this into an invalid-handle error.
    if (SlotOfHandle(obj) != slot || !a || !Visible(*a, slot)) {
        return std::nullopt;
    }
    return a;
}

// A caller's template as attributes.
Attrs AttrsOf(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    Attrs a;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
        // A type given twice in the template keeps the last value.
        a[tmpl[i].type] = Bytes(p, p + tmpl[i].ulValueLen);
    }
    return a;
}

// The key of a private key object as OpenSSL reads it.
PKey PrivateKeyOf(const Attrs& a) {
    // Fails when the value, the GOST parameters or the engine is missing, or when the key type has
    // no algorithm in KeyAlgOf.
    PKey none(nullptr, EVP_PKEY_free);
    const auto value = a.find(CKA_VALUE);
    const auto params = a.find(CKA_GOSTR3410_PARAMS);
    const auto digest = a.find(CKA_GOSTR3411_PARAMS);
    if (value == a.end() || params == a.end() || Engine() == nullptr) {
        return none;
    }
    // Without CKA_GOSTR3411_PARAMS, the parameter SEQUENCE holds only the key parameter set, and
    // KeyAlgOf gets an empty digest OID.
    const Bytes digestDer = digest != a.end() ? digest->second : Bytes();
    const auto alg = KeyAlgOf(UlongOf(a, CKA_KEY_TYPE, ~0UL), OidText(digestDer));
    if (!alg) {
        return none;
    }
    // PrivateKeyInfo with the GOST key parameters and the raw little-endian key.
    const Bytes p8 =
        Tlv(0x30,
            Cat({Tlv(0x02, {0}),
                 Tlv(0x30, Cat({OidDer(alg->keyOid), Tlv(0x30, Cat({params->second, digestDer}))})),
                 Tlv(0x04, value->second)}));
    // Decodes the same shape that GenerateKeyPair takes apart: version 0, the AlgorithmIdentifier,
    // then the stored CKA_VALUE as the private key OCTET STRING. Both parameter attributes must
    // already be complete DER elements, because they are concatenated as they stand.
    const unsigned char* p = p8.data();
    PKey key(d2i_PrivateKey(alg->nid, nullptr, &p, static_cast<long>(p8.size())), EVP_PKEY_free);
    return key;
}

// ---- the calls -----------------------------------------------------------------------------

#define LOCKED                               \
    std::lock_guard lock(State().mutex);     \
    if (!State().initialized) {              \
        return CKR_CRYPTOKI_NOT_INITIALIZED; \
    }

void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    // PKCS#11 text fields are space-padded and not NUL-terminated. Longer text is cut at the field
    // size.
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The session, checked against the token's presence.
CK_RV SessionOf(CK_SESSION_HANDLE h, TSession*& out) {
    // Every session-based call goes through here, so a missing "present" file is noticed on the
    // next call of any session.
    auto& s = State();
    const auto it = s.sessions.find(h);
    if (it == s.sessions.end()) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!Present(it->second.slot)) {
        // ForgetSlot erases this session together with the others of the slot, so `out` is not
        // set.
        ForgetSlot(it->second.slot);
        return CKR_DEVICE_REMOVED;
    }
    out = &it->second;
    return CKR_OK;
}

CK_RV Initialize(CK_VOID_PTR) {
    // Initialize takes the lock itself, because LOCKED would refuse it while the module is not yet
    // initialised. Its argument is not read.
    std::lock_guard lock(State().mutex);
    if (State().initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    const char* dir = std::getenv("VELM_P11TOKEN_DIR");
    // An unset or empty folder variable leaves the module uninitialised.
    if (dir == nullptr || *dir == 0) {
        return CKR_GENERAL_ERROR;
    }
    State().root = dir;
    State().initialized = true;
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR) {
    LOCKED;
    // Only memory state is dropped; the folder's files stay. `nextSession` keeps counting, so
    // handles from before Finalize are not reused.
    State().sessions.clear();
    State().loggedIn.clear();
    State().initialized = false;
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
    LOCKED;
    // Zeroing first leaves every field that is not set here at 0.
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Velm test token");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "Velm GOST token stand-in");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    LOCKED;
    std::vector<CK_SLOT_ID> slots;
    for (CK_SLOT_ID i = 0; i < kMaxSlots; ++i) {
        // When only present tokens are asked for, a slot whose folder exists without a token loses
        // its sessions and login here.
        if (tokenPresent ? Present(i) : SlotExists(i)) {
            slots.push_back(i);
        } else if (SlotExists(i)) {
            ForgetSlot(i);
        }
    }
    // A null list asks only for the count. For example, with slots 0 and 3 listed, `*count`
    // becomes 2.
    if (list != nullptr && *count < slots.size()) {
        *count = slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list != nullptr) {
        std::copy(slots.begin(), slots.end(), list);
    }
    *count = slots.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    LOCKED;
    if (!SlotExists(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    std::memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription,
        "Velm test reader " + std::to_string(slot));
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Velm");
    // Reports the token flag from the "present" file. This call does not clear the slot's
    // sessions.
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (Present(slot) ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    LOCKED;
    if (!SlotExists(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!Present(slot)) {
        ForgetSlot(slot);
        return CKR_TOKEN_NOT_PRESENT;
    }
    auto conf = TokenConf(slot);
    std::memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, conf["label"]);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Velm");
    Pad(info->model, sizeof info->model, "GOST test token");
    Pad(info->serialNumber, sizeof info->serialNumber, conf["serial"]);
    // The pin-fails count maps to flags: 1 to 8 give COUNT_LOW, 9 adds FINAL_TRY, and 10 or more
    // give LOCKED, matching the limit that Login checks.
    const int fails = PinFails(slot);
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (fails >= kMaxPinFails) {
        info->flags |= CKF_USER_PIN_LOCKED;
    } else if (fails == kMaxPinFails - 1) {
        info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    } else if (fails > 0) {
        info->flags |= CKF_USER_PIN_COUNT_LOW;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxPinLen = 32;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

const CK_MECHANISM_TYPE kMechanisms[] = {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410,
                                         CKM_GOSTR3410_512_KEY_PAIR_GEN, CKM_GOSTR3410_512};

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    LOCKED;
    if (!SlotExists(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    // The mechanism count comes from the array size, which is 4.
    const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
    if (list != nullptr && *count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list != nullptr) {
        std::copy(std::begin(kMechanisms), std::end(kMechanisms), list);
    }
    *count = n;
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    LOCKED;
    if (!SlotExists(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    // The key size is 512 for the two 512-bit mechanisms and 256 for any other type. It is written
    // before the type is checked.
    const bool big = type == CKM_GOSTR3410_512 || type == CKM_GOSTR3410_512_KEY_PAIR_GEN;
    info->ulMinKeySize = info->ulMaxKeySize = big ? 512 : 256;
    if (type == CKM_GOSTR3410 || type == CKM_GOSTR3410_512) {
        info->flags = CKF_HW | CKF_SIGN | CKF_VERIFY;
    } else if (type == CKM_GOSTR3410_KEY_PAIR_GEN || type == CKM_GOSTR3410_512_KEY_PAIR_GEN) {
        info->flags = CKF_HW | CKF_GENERATE_KEY_PAIR;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR out) {
    LOCKED;
    if (!SlotExists(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!Present(slot)) {
        ForgetSlot(slot);
        return CKR_TOKEN_NOT_PRESENT;
    }
    // Only serial sessions are opened. The notify callback and application pointer are not kept.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    const CK_SESSION_HANDLE h = State().nextSession++;
    // A new session starts with no search and no signing operation.
    State().sessions[h] = TSession{slot, flags, {}, 0, false, 0, 0};
    *out = h;
    return CKR_OK;
}

CK_RV CloseSessionLocked(CK_SESSION_HANDLE h) {
    auto& s = State();
    const auto it = s.sessions.find(h);
    if (it == s.sessions.end()) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    const CK_SLOT_ID slot = it->second.slot;
    // The entry is erased before the check below, so the closed session does not count as still
    // open.
    s.sessions.erase(it);
    // The token logs out when its last session closes.
    if (std::none_of(s.sessions.begin(), s.sessions.end(),
                     [&](const auto& e) { return e.second.slot == slot; })) {
        s.loggedIn.erase(slot);
    }
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    LOCKED;
    return CloseSessionLocked(h);
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    LOCKED;
    // The slot is not checked. Any sessions and login the slot has are dropped.
    ForgetSlot(slot);
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    const bool rw = (s->flags & CKF_RW_SESSION) != 0;
    const bool user = State().loggedIn.count(s->slot) != 0;
    info->slotID = s->slot;
    info->flags = s->flags;
    // The session state is built from two bits: the session's own RW flag and the slot-wide login.
    info->state = user ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                       : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if (user != CKU_USER) {
        return CKR_USER_TYPE_INVALID;
    }
    // A second login on the same token is refused whether it comes from the same session or
    // another one.
    if (State().loggedIn.count(s->slot) != 0) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    const int fails = PinFails(s->slot);
    // A PIN locked at 10 failures stays locked until the pin-fails file is removed by hand. A
    // right PIN does not unlock it.
    if (fails >= kMaxPinFails) {
        return CKR_PIN_LOCKED;
    }
    const std::string expected = TokenConf(s->slot)["pin"];
    const std::string given(reinterpret_cast<const char*>(pin), pin == nullptr ? 0 : pinLen);
    // An empty configured PIN refuses every login. The comparison runs in constant time over the
    // expected length, and the lengths must also match.
    if (expected.empty() || CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0 ||
        expected.size() != given.size()) {
        SetPinFails(s->slot, fails + 1);
        // The failure that reaches the limit is itself reported as locked. For example, with 9
        // earlier failures the tenth wrong PIN writes 10 and returns CKR_PIN_LOCKED.
        return fails + 1 >= kMaxPinFails ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    // A right PIN clears the failure count and logs in the whole slot.
    SetPinFails(s->slot, 0);
    State().loggedIn[s->slot] = true;
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE h) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    // Removing the slot's entry logs out every session of that token. Zero removed entries means
    // no one was logged in.
    if (State().loggedIn.erase(s->slot) == 0) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR out) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if ((s->flags & CKF_RW_SESSION) == 0) {
        return CKR_SESSION_READ_ONLY;
    }
    Attrs a = AttrsOf(tmpl, count);
    if (a.count(CKA_CLASS) == 0) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    const CK_ULONG cls = UlongOf(a, CKA_CLASS, ~0UL);
    // Private keys get private, sensitive and not-extractable defaults only where the template
    // leaves them out, because emplace does not replace.
    if (cls == CKO_PRIVATE_KEY) {
        a.emplace(CKA_PRIVATE, BoolBytes(true));
        a.emplace(CKA_SENSITIVE, BoolBytes(true));
        a.emplace(CKA_EXTRACTABLE, BoolBytes(false));
        // The key must decode through the engine, so a value or parameter set the engine cannot
        // read is refused before anything is written.
        if (!PrivateKeyOf(a)) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    // Private objects always need a login, and with write=user in token.conf every object does.
    if ((BoolOf(a, CKA_PRIVATE, false) || TokenConf(s->slot)["write"] == "user") &&
        State().loggedIn.count(s->slot) == 0) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // CKA_TOKEN is added as true when the template lacks it. The object is written to the folder
    // in either case.
    a.emplace(CKA_TOKEN, BoolBytes(true));
    return WriteObject(s->slot, a, out);
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    // The object must belong to the session's token and be visible to it; otherwise the handle is
    // reported as invalid.
    const auto a = VisibleObject(obj, s->slot);
    if (!a) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    fs::remove(ObjectPath(obj));
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    const auto a = VisibleObject(obj, s->slot);
    if (!a) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV result = CKR_OK;
    // A private key's value is withheld when it is sensitive or not extractable, with missing
    // attributes taken as sensitive and not extractable. A key without both attributes is
    // therefore secret.
    const bool secret = UlongOf(*a, CKA_CLASS, 0) == CKO_PRIVATE_KEY &&
                        (BoolOf(*a, CKA_SENSITIVE, true) || !BoolOf(*a, CKA_EXTRACTABLE, false));
    // Every attribute is handled even after an error, and the returned code is that of the last
    // attribute that failed.
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto it = a->find(tmpl[i].type);
        if (secret && tmpl[i].type == CKA_VALUE) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (it == a->end()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (tmpl[i].pValue == nullptr) {
            tmpl[i].ulValueLen = it->second.size();
        } else if (tmpl[i].ulValueLen < it->second.size()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(tmpl[i].pValue, it->second.data(), it->second.size());
            tmpl[i].ulValueLen = it->second.size();
        }
    }
    return result;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if (s->finding) {
        return CKR_OPERATION_ACTIVE;
    }
    s->found.clear();
    s->foundAt = 0;
    // The matches are collected now as a snapshot, so objects created or destroyed during the
    // search do not change its results.
    for (const auto obj : ListObjects(s->slot)) {
        const auto a = ReadObject(obj);
        if (!a || !Visible(*a, s->slot)) {
            continue;
        }
        bool match = true;
        // Each template attribute must be present with exactly the same bytes. An empty template
        // matches every visible object.
        for (CK_ULONG i = 0; i < count && match; ++i) {
            const auto it = a->find(tmpl[i].type);
            const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
            match = it != a->end() && it->second == Bytes(p, p + tmpl[i].ulValueLen);
        }
        if (match) {
            s->found.push_back(obj);
        }
    }
    s->finding = true;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if (!s->finding) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_ULONG n = 0;
    // Hands out at most `max` handles from the cursor. Once all are handed out, each further call
    // returns 0 until FindObjectsFinal.
    while (n < max && s->foundAt < s->found.size()) {
        out[n++] = s->found[s->foundAt++];
    }
    *count = n;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if (!s->finding) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    s->finding = false;
    s->found.clear();
    return CKR_OK;
}

// Opens a signing operation by recording the key and mechanism in the session. Sign does the work
// and ends the operation.
CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if (s->signKey != 0) {
        return CKR_OPERATION_ACTIVE;
    }
    // Signing needs the user to be logged in on the slot, whatever the key's CKA_PRIVATE says.
    if (State().loggedIn.count(s->slot) == 0) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    const auto a = ReadObject(key);
    if (SlotOfHandle(key) != s->slot || !a) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const CK_KEY_TYPE type = UlongOf(*a, CKA_KEY_TYPE, ~0UL);
    if (UlongOf(*a, CKA_CLASS, 0) != CKO_PRIVATE_KEY) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    // Each signature mechanism accepts only its own key type: CKM_GOSTR3410 with CKK_GOSTR3410,
    // and CKM_GOSTR3410_512 with CKK_GOSTR3410_512.
    if (!((mech->mechanism == CKM_GOSTR3410 && type == CKK_GOSTR3410) ||
          (mech->mechanism == CKM_GOSTR3410_512 && type == CKK_GOSTR3410_512))) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    s->signKey = key;
    s->signMech = mech->mechanism;
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sigLen) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    if (s->signKey == 0) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // The hash is 32 bytes for the 256-bit mechanism and 64 for the 512-bit one. The signature is
    // twice that, 64 or 128 bytes.
    const std::size_t size = s->signMech == CKM_GOSTR3410_512 ? 64 : 32;
    // A size query leaves the operation open, so the caller can call again with a buffer.
    if (sig == nullptr) {
        *sigLen = size * 2;
        return CKR_OK;
    }
    const CK_OBJECT_HANDLE key = s->signKey;
    s->signKey = 0;  // one signature per C_SignInit, whatever the outcome
    if (*sigLen < size * 2) {
        *sigLen = size * 2;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The data must be a hash value of exactly the mechanism's size. Anything else is refused, and
    // the operation is already ended.
    if (len != size) {
        return CKR_DATA_LEN_RANGE;
    }
    // The key is read from its file again at this point. If it was removed after SignInit, the
    // call fails with an invalid key handle.
    const auto a = ReadObject(key);
    PKey pkey = a ? PrivateKeyOf(*a) : PKey(nullptr, EVP_PKEY_free);
    if (!pkey) {
        return CKR_KEY_HANDLE_INVALID;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pkey.get(), Engine()), EVP_PKEY_CTX_free);
    // EVP_PKEY_sign takes the buffer size in and gives back the length it wrote.
    std::size_t out = *sigLen;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig, &out, data, len) != 1) {
        return CKR_FUNCTION_FAILED;
    }
    *sigLen = out;
    return CKR_OK;
}

// A GOST key pair on the token; the key generation takes the parameter set OID of the template.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pubOut, CK_OBJECT_HANDLE_PTR privOut) {
    LOCKED;
    TSession* s = nullptr;
    if (const CK_RV rv = SessionOf(h, s); rv != CKR_OK) {
        return rv;
    }
    // Key generation needs a read-write session and a login, because the private key is written at
    // once.
    if ((s->flags & CKF_RW_SESSION) == 0) {
        return CKR_SESSION_READ_ONLY;
    }
    if (State().loggedIn.count(s->slot) == 0) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    Attrs pub = AttrsOf(pubTmpl, pubCount), priv = AttrsOf(privTmpl, privCount);
    CK_KEY_TYPE type = 0;
    if (mech->mechanism == CKM_GOSTR3410_KEY_PAIR_GEN) {
        type = CKK_GOSTR3410;
    } else if (mech->mechanism == CKM_GOSTR3410_512_KEY_PAIR_GEN) {
        type = CKK_GOSTR3410_512;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    const auto params = pub.find(CKA_GOSTR3410_PARAMS);
    if (params == pub.end()) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The digest parameters come from the public template, or else default to kDigest512 for
    // 512-bit keys and kDigest94Params otherwise. With that default, a 256-bit key comes out as a
    // 2001 key through KeyAlgOf.
    Bytes digest = pub.count(CKA_GOSTR3411_PARAMS) != 0
                       ? pub[CKA_GOSTR3411_PARAMS]
                       : OidDer(type == CKK_GOSTR3410_512 ? kDigest512 : kDigest94Params);
    const auto alg = KeyAlgOf(type, OidText(digest));
    if (!alg || Engine() == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(alg->nid, Engine()), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // The engine takes the parameter set as OID text. A parameter set it does not know fails here
    // with CKR_DOMAIN_PARAMS_INVALID.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", OidText(params->second).c_str()) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        return CKR_DOMAIN_PARAMS_INVALID;
    }
    PKey key(raw, EVP_PKEY_free);
    // The raw keys out of the DER forms: the last OCTET STRING of the PrivateKeyInfo, the
    // OCTET STRING inside the public key's BIT STRING.
    Bytes p8, spki;
    {
        unsigned char* buf = nullptr;
        int n = i2d_PrivateKey(key.get(), &buf);
        if (n <= 0) {
            return CKR_FUNCTION_FAILED;
        }
        p8.assign(buf, buf + n);
        // The DER copy of the private key is wiped as it is freed. The copy in `p8` is wiped after
        // parsing.
        OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
        buf = nullptr;
        n = i2d_PUBKEY(key.get(), &buf);
        if (n <= 0) {
            return CKR_FUNCTION_FAILED;
        }
        spki.assign(buf, buf + n);
        OPENSSL_free(buf);
    }
    unsigned char tag = 0;
    std::size_t pos = 0, start = 0, len = 0, ps = 0, pl = 0;
    Bytes privValue, pubValue;
    // Walks the children of the outer SEQUENCE. The AlgorithmIdentifier is a SEQUENCE and is
    // skipped, and the last OCTET STRING gives the raw private key that PrivateKeyOf later wraps
    // back.
    if (ReadTlv(p8, pos, tag, start, len)) {
        std::size_t in = start;
        while (in < start + len && ReadTlv(p8, in, tag, ps, pl)) {
            if (tag == 0x04) {
                privValue = Sub(p8, ps, pl);
            }
        }
    }
    pos = 0;
    if (ReadTlv(spki, pos, tag, start, len)) {
        std::size_t in = start;
        while (in < start + len && ReadTlv(spki, in, tag, ps, pl)) {
            // The BIT STRING content starts with its unused-bits byte, which is skipped before the
            // inner OCTET STRING is read.
            if (tag == 0x03 && pl > 1) {
                const Bytes bits = Sub(spki, ps + 1, pl - 1);
                std::size_t at = 0, vs = 0, vl = 0;
                if (ReadTlv(bits, at, tag, vs, vl) && tag == 0x04) {
                    pubValue = Sub(bits, vs, vl);
                }
            }
        }
    }
    OPENSSL_cleanse(p8.data(), p8.size());
    // A DER layout that the walks do not find both values in fails the call, and nothing is
    // written.
    if (privValue.empty() || pubValue.empty()) {
        return CKR_FUNCTION_FAILED;
    }
    // Both objects get the same type, parameters and token flag. The private key takes its
    // parameters from the public template.
    for (Attrs* a : {&pub, &priv}) {
        (*a)[CKA_KEY_TYPE] = UlongBytes(type);
        (*a)[CKA_GOSTR3410_PARAMS] = params->second;
        (*a)[CKA_GOSTR3411_PARAMS] = digest;
        (*a)[CKA_TOKEN] = BoolBytes(true);
    }
    pub[CKA_CLASS] = UlongBytes(CKO_PUBLIC_KEY);
    pub[CKA_VALUE] = pubValue;
    // Defaults apply only where the templates leave these attributes out, but class and value
    // always overwrite what the templates gave.
    pub.emplace(CKA_PRIVATE, BoolBytes(false));
    priv[CKA_CLASS] = UlongBytes(CKO_PRIVATE_KEY);
    priv[CKA_VALUE] = privValue;
    priv.emplace(CKA_PRIVATE, BoolBytes(true));
    priv.emplace(CKA_SENSITIVE, BoolBytes(true));
    priv.emplace(CKA_EXTRACTABLE, BoolBytes(false));
    // Wipes the local copy only; `priv` holds its own copy for the write.
    OPENSSL_cleanse(privValue.data(), privValue.size());
    if (const CK_RV rv = WriteObject(s->slot, pub, pubOut); rv != CKR_OK) {
        return rv;
    }
    if (const CK_RV rv = WriteObject(s->slot, priv, privOut); rv != CKR_OK) {
        // When the private key cannot be written, the public key just written is removed, so no
        // half pair is left.
        fs::remove(ObjectPath(*pubOut));
        return rv;
    }
    return CKR_OK;
}

CK_FUNCTION_LIST MakeFunctionList() {
    // Value-initialising the list leaves every function this module does not set as null.
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = Initialize;
    f.C_Finalize = Finalize;
    f.C_GetInfo = GetInfo;
    f.C_GetSlotList = GetSlotList;
    f.C_GetSlotInfo = GetSlotInfo;
    f.C_GetTokenInfo = GetTokenInfo;
    f.C_GetMechanismList = GetMechanismList;
    f.C_GetMechanismInfo = GetMechanismInfo;
    f.C_OpenSession = OpenSession;
    f.C_CloseSession = CloseSession;
    f.C_CloseAllSessions = CloseAllSessions;
    f.C_GetSessionInfo = GetSessionInfo;
    f.C_Login = Login;
    f.C_Logout = Logout;
    f.C_CreateObject = CreateObject;
    f.C_DestroyObject = DestroyObject;
    f.C_GetAttributeValue = GetAttributeValue;
    f.C_FindObjectsInit = FindObjectsInit;
    f.C_FindObjects = FindObjects;
    f.C_FindObjectsFinal = FindObjectsFinal;
    f.C_SignInit = SignInit;
    f.C_Sign = Sign;
    f.C_GenerateKeyPair = GenerateKeyPair;
    return f;
}

// Filled once at static initialisation and handed out by address, so all callers share this one
// table.
CK_FUNCTION_LIST gFunctions = MakeFunctionList();

}  // namespace

// The functions this stand-in does not offer are null in the list; callers check for them.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    // On success, the caller gets a pointer to the shared table, which stays valid for as long as
    // the module is loaded.
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &gFunctions;
    return CKR_OK;
}
