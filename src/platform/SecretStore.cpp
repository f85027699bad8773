/*
 * Keeps passwords either scrambled in an INI key or in the desktop's Secret Service, and
 * TPasswordStore picks between the two. The file side guards the file's mode with open, fstat and
 * fchmod before a secret is written and again when one is read. The Secret Service side runs every
 * D-Bus and libsecret call on a detached thread through RunBounded, so a hung bus costs a caller
 * at most the timeout. Connect first probes the session bus for the service, then holds GLib's
 * shared session connection for the store's life. DefaultSecretStore builds one TPasswordStore per
 * process from that probe.
 */
#include "platform/SecretStore.h"

#include "core/AsciiText.h"
#include "core/Encrypt.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef RAVIX_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace ravix {
namespace {

namespace fs = std::filesystem;

// Mode 0600 (keeping no other bits) unless the file already grants nobody else anything.
bool MakePrivate(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    // An owner-only mode that includes owner read and write is left alone, so 0700 stays 0700;
    // anything else is set to exactly 0600, so 0644 and 0400 both become 0600.
    if ((info.st_mode & 077U) == 0 && (info.st_mode & S_IRUSR) != 0 && (info.st_mode & S_IWUSR) != 0) {
        return true;
    }
    return ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
}

// Creates the file when missing and makes it private, before any secret reaches it.
bool PrepareSecretFile(const fs::path& file) {
    // A newly created file starts at 0600, which the umask can only narrow; an existing file keeps
    // its mode until MakePrivate. Read-only access is enough for fstat and fchmod, and O_CLOEXEC
    // keeps the descriptor out of spawned programs.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    const bool ok = MakePrivate(fd);
    ::close(fd);
    return ok;
}

void TightenIfOpen(const fs::path& file) {
    // Best effort: an unopenable file or a failed fchmod is ignored, since the lookup's answer
    // does not depend on it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        MakePrivate(fd);
        ::close(fd);
    }
}

} // namespace

// ---- the file -------------------------------------------------------------------------------

std::optional<std::string> TFileSecretStore::Lookup(const TSecretRef& ref) {
    const TIniFile ini(ref.File);
    // With an empty default, a missing key and an empty key read the same: no password.
    const std::string scrambled = ini.ReadString(ref.Section, ref.Key, "");
    if (scrambled.empty()) {
        return std::nullopt;
    }
    // Files written by other code (or copied in) get the same protection as ours.
    TightenIfOpen(ref.File);
    // The mode is tightened only when the key held something, so looking up an absent password
    // leaves the file untouched.
    return UnscrambleText(scrambled);
}

bool TFileSecretStore::Store(const TSecretRef& ref, std::string_view secret) {
    // When the file cannot be created or made private, the password is never written and Store
    // reports failure.
    if (!PrepareSecretFile(ref.File)) {
        return false;
    }
    // The rewrite keeps the file's mode, so the password is never readable by others.
    TIniFile ini(ref.File);
    return ini.WriteString(ref.Section, ref.Key, ScrambleText(secret));
}

bool TFileSecretStore::Remove(const TSecretRef& ref) {
    TIniFile ini(ref.File);
    // A key that is already empty or missing needs no write, so the file is not rewritten and
    // nothing to forget counts as success.
    if (ini.ReadString(ref.Section, ref.Key, "").empty()) {
        return true;
    }
    return ini.WriteString(ref.Section, ref.Key, "");
}

// ---- the desktop's Secret Service -----------------------------------------------------------

#ifdef RAVIX_HAVE_LIBSECRET

namespace {

template <typename T>
struct TGObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};

struct THashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using THashTablePtr = std::unique_ptr<GHashTable, THashTableDeleter>;

struct TVariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using TVariantPtr = std::unique_ptr<GVariant, TVariantDeleter>;

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// One call made on a thread of its own, so that the caller waits at most the
// timeout even where GLib does not honour the cancellable (the bus's Hello). On
// time-out the cancellable is cancelled and the thread is left to end by itself;
// it owns everything it touches.
template <typename T>
std::optional<T> RunBounded(std::chrono::milliseconds timeout, std::function<T(GCancellable*)> work) {
    // The caller and the thread share the TCall, so whichever leaves last frees it; after a
    // time-out, the Result, mutex and cancellable stay valid for the still-running work.
    struct TCall {
        std::mutex Mutex;
        std::condition_variable Done;
        std::optional<T> Result;
        std::unique_ptr<GCancellable, TGObjectDeleter<GCancellable>> Cancellable{g_cancellable_new()};
    };
    auto call = std::make_shared<TCall>();
    try {
        // work is moved into the thread, so everything it captured belongs to the thread and
        // nothing points at the caller's stack once RunBounded returns.
        std::thread([call, work = std::move(work)] {
            T result = work(call->Cancellable.get());
            const std::lock_guard lock(call->Mutex);
            call->Result.emplace(std::move(result));
            call->Done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(call->Mutex);
    // Result is set under the mutex and the predicate checks it, so a call that finished before
    // the wait began is still seen; with a 5000 ms timeout, a call stuck on the bus returns
    // nothing after about five seconds.
    if (!call->Done.wait_for(lock, timeout, [&] { return call->Result.has_value(); })) {
        // Work that honours the cancellable can end early; whatever it returns is dropped.
        g_cancellable_cancel(call->Cancellable.get());
        return std::nullopt;
    }
    return std::move(call->Result);
}

// Each single D-Bus call gets the same budget in milliseconds, capped at 600000 so the count fits
// a gint; 5000 ms stays 5000.
gint TimeoutMs(std::chrono::milliseconds timeout) {
    return static_cast<gint>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 600000));
}

// A call on the bus daemon itself, whose reply must match `replyType`. The error text is dropped,
// because callers only need to know whether a reply came. `reply` is reset even on failure, so it
// is null then.
bool BusCallBool(GDBusConnection* bus, const char* method, GVariant* parameters, const char* replyType,
                 gint timeoutMs, GCancellable* cancellable, TVariantPtr& reply) {
    GError* error = nullptr;
    reply.reset(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
        g_variant_type_checked_(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancellable, &error));
    g_clear_error(&error);
    return reply != nullptr;
}

// Whether the Secret Service runs on the bus at `address`, or the bus can start it.
bool SecretServiceOnBus(const std::string& address, gint timeoutMs, GCancellable* cancellable) {
    GError* error = nullptr;
    // A private connection to the given address, not the shared one, so the probe can close it
    // afterwards; MESSAGE_BUS_CONNECTION registers it with the bus, which NameHasOwner and
    // ListActivatableNames need.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    std::unique_ptr<GDBusConnection, TGObjectDeleter<GDBusConnection>> bus(
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, &error));
    g_clear_error(&error);
    if (!bus) {
        return false;
    }
    bool found = false;
    TVariantPtr reply;
    if (BusCallBool(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretServiceName), "(b)", timeoutMs,
                    cancellable, reply)) {
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        found = owned != FALSE;
    }
    // The activatable list is consulted only when NameHasOwner said no or failed; a service the
    // bus can start on demand counts as present.
    if (!found &&
        BusCallBool(bus.get(), "ListActivatableNames", nullptr, "(as)", timeoutMs, cancellable, reply)) {
        const TVariantPtr names(g_variant_get_child_value(reply.get(), 0));
        gsize count = 0;
        const gchar** list = g_variant_get_strv(names.get(), &count);
        for (gsize i = 0; i < count && !found; ++i) {
            found = std::string_view(list[i]) == kSecretServiceName;
        }
        // g_variant_get_strv returns a new array whose strings point into `names`, so only the
        // array is freed, and `names` must live past the loop.
        g_free(static_cast<gpointer>(list));
    }
    // The probe connection serves only this check, so it is closed here, before the unique_ptr
    // drops its reference.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return found;
}

const SecretSchema& PasswordSchema() {
    // Built once, with thread-safe static initialisation, because the worker threads all take its
    // address; s{} leaves the attributes after the third zeroed, which ends libsecret's attribute
    // list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.ravix.Password";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"file", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"section", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// The attribute values of a reference. Section and key match without regard to
// ASCII case in the INI file, so they do here too.
struct TAttributes {
    std::string File;
    std::string Section;
    std::string Key;

    // The path is made absolute and lexically normal, so "./Proxy.ini" and "a/../Proxy.ini" from
    // the same working directory name one item; symlinks are not resolved. Section and key are
    // folded to lower case, so "Proxy1"/"Password" and "PROXY1"/"password" match.
    explicit TAttributes(const TSecretRef& ref)
        : File(fs::absolute(ref.File).lexically_normal().string()), Section(ref.Section), Key(ref.Key) {
        for (char& c : Section) {
            c = LowerAscii(c);
        }
        for (char& c : Key) {
            c = LowerAscii(c);
        }
    }

    // The table points into this object.
    THashTablePtr Table() const {
        // No destroy functions are given, so unref frees only the table; every worker lambda holds
        // its TAttributes by value, which keeps the strings alive while the table is used.
        THashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("file"), const_cast<char*>(File.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("section"), const_cast<char*>(Section.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("key"), const_cast<char*>(Key.c_str()));
        return table;
    }
};

} // namespace

// The held reference keeps the session connection open for the store's whole life; Timeout bounds
// every later call.
struct TLibSecretStore::TState {
    std::shared_ptr<GDBusConnection> Bus;
    std::chrono::milliseconds Timeout{kDefaultTimeout};
};

std::unique_ptr<TLibSecretStore> TLibSecretStore::Connect(std::chrono::milliseconds timeout) {
    // An unset or empty address means no desktop store. The address is copied into the probe's
    // lambda because the detached thread may outlive this call.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return nullptr;
    }
    const gint timeoutMs = TimeoutMs(timeout);
    const auto available =
        RunBounded<bool>(timeout, [address = std::string(address), timeoutMs](GCancellable* c) {
            return SecretServiceOnBus(address, timeoutMs, c);
        });
    // A probe that timed out and one that found no service both give null, so TPasswordStore uses
    // the file alone.
    if (!available || !*available) {
        return nullptr;
    }
    // The shared connection libsecret works on. GLib ends the process when that
    // connection closes unless told otherwise; a vanished bus must only cost the store.
    auto bus = RunBounded<std::shared_ptr<GDBusConnection>>(timeout, [](GCancellable* c) {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, c, &error);
        g_clear_error(&error);
        if (connection == nullptr) {
            return std::shared_ptr<GDBusConnection>();
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        return std::shared_ptr<GDBusConnection>(connection, TGObjectDeleter<GDBusConnection>());
    });
    if (!bus || !*bus) {
        return nullptr;
    }
    auto state = std::make_unique<TState>();
    state->Bus = std::move(*bus);
    state->Timeout = timeout;
    // new rather than make_unique, because the constructor is private.
    return std::unique_ptr<TLibSecretStore>(new TLibSecretStore(std::move(state)));
}

std::optional<std::string> TLibSecretStore::Lookup(const TSecretRef& ref) {
    // The lambda copies what it needs and touches no member of this store, since its thread may
    // run on after a time-out.
    auto found = RunBounded<std::optional<std::string>>(
        state_->Timeout, [attributes = TAttributes(ref)](GCancellable* c) -> std::optional<std::string> {
            GError* error = nullptr;
            const THashTablePtr table = attributes.Table();
            gchar* password = secret_password_lookupv_sync(&PasswordSchema(), table.get(), c, &error);
            g_clear_error(&error);
            if (password == nullptr) {
                return std::nullopt;
            }
            std::string value(password);
            secret_password_free(password);
            return value;
        });
    // A time-out and a missing password both give nothing.
    return found ? std::move(*found) : std::nullopt;
}

bool TLibSecretStore::Store(const TSecretRef& ref, std::string_view secret) {
    auto stored = RunBounded<bool>(
        state_->Timeout, [attributes = TAttributes(ref), secret = std::string(secret)](GCancellable* c) {
            GError* error = nullptr;
            const THashTablePtr table = attributes.Table();
            // The section is already lower case, so section "Office" in a file named Proxy.ini
            // gets the label "Ravix: office (Proxy.ini)".
            const std::string label =
                "Ravix: " + attributes.Section + " (" + fs::path(attributes.File).filename().string() + ")";
            const gboolean ok =
                secret_password_storev_sync(&PasswordSchema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret.c_str(), c, &error);
            // Success needs both a TRUE return and no error set.
            const bool failed = error != nullptr;
            g_clear_error(&error);
            return ok != FALSE && !failed;
        });
    return stored && *stored;
}

bool TLibSecretStore::Remove(const TSecretRef& ref) {
    auto removed = RunBounded<bool>(state_->Timeout, [attributes = TAttributes(ref)](GCancellable* c) {
        GError* error = nullptr;
        const THashTablePtr table = attributes.Table();
        // A clear that matched nothing sets no error, so only an error counts as failure and
        // nothing to forget is success.
        secret_password_clearv_sync(&PasswordSchema(), table.get(), c, &error);
        const bool failed = error != nullptr;
        g_clear_error(&error);
        return !failed;
    });
    return removed && *removed;
}

#else // no libsecret in this build: there is never a desktop store

struct TLibSecretStore::TState {};

std::unique_ptr<TLibSecretStore> TLibSecretStore::Connect(std::chrono::milliseconds /*timeout*/) {
    return nullptr;
}

std::optional<std::string> TLibSecretStore::Lookup(const TSecretRef& /*ref*/) {
    return std::nullopt;
}

bool TLibSecretStore::Store(const TSecretRef& /*ref*/, std::string_view /*secret*/) {
    return false;
}

bool TLibSecretStore::Remove(const TSecretRef& /*ref*/) {
    return false;
}

#endif

TLibSecretStore::TLibSecretStore(std::unique_ptr<TState> state) : state_(std::move(state)) {}

// Defined here, where TState is complete, because unique_ptr's deleter needs the full type.
TLibSecretStore::~TLibSecretStore() = default;

// ---- the program's choice -------------------------------------------------------------------

TPasswordStore::TPasswordStore(std::unique_ptr<TSecretStore> desktop) : desktop_(std::move(desktop)) {}

std::optional<std::string> TPasswordStore::Lookup(const TSecretRef& ref) {
    // The desktop store is asked only when the file key is empty or missing, so a file hit costs
    // no bus round trip and no time-out.
    if (auto kept = file_.Lookup(ref)) {
        return kept;
    }
    return desktop_ ? desktop_->Lookup(ref) : std::nullopt;
}

bool TPasswordStore::Store(const TSecretRef& ref, std::string_view secret) {
    // Once the desktop store has taken the password, the result is whether emptying the file key
    // succeeded.
    if (desktop_ && desktop_->Store(ref, secret)) {
        // An older password left in the file would win over the new one: empty the key (it stays).
        return file_.Remove(ref);
    }
    // Reached when there is no desktop store or it refused or timed out; an older desktop entry
    // may remain, and the now non-empty file key hides it on Lookup.
    return file_.Store(ref, secret);
}

bool TPasswordStore::Remove(const TSecretRef& ref) {
    // Both removals run whatever the other returns, so a failure on one side still clears the
    // other.
    const bool fileRemoved = file_.Remove(ref);
    const bool desktopRemoved = !desktop_ || desktop_->Remove(ref);
    return fileRemoved && desktopRemoved;
}

std::shared_ptr<TSecretStore> DefaultSecretStore() {
    // A function-local static: the first caller pays for the probe, which can take up to two
    // timeouts, and concurrent first calls probe only once; later calls share this store even if a
    // Secret Service appears afterwards.
    static const std::shared_ptr<TSecretStore> store =
        std::make_shared<TPasswordStore>(TLibSecretStore::Connect());
    return store;
}

} // namespace ravix
