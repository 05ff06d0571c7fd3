#include "app/data/encrypted_secret_store.h"

#include "app/base/errors.h"
#include "app/base/utf8.h"
#include "app/data/vault_frame_codec.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QStringView>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <qcoro/qcorofuture.h>

namespace pyxol {

namespace fs = std::filesystem;
using Json = EncryptedSecretStore::Json;

namespace {

const char* const kVaultClosed = "Vault closed";
const char* const kAuthenticationFailed = "Vault authentication failed; recovery required";

// ---- file names -------------------------------------------------------------------------------

enum class FileKind { Other, Committed, Pending };

struct ClassifiedName {
    FileKind kind = FileKind::Other;
    std::string_view digits;  // frame number as written (committed frames only)
};

bool allOf(std::string_view text, bool (*accept)(char)) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (!accept(c))
            return false;
    }
    return true;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLowerHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Committed frames are "vault-N.vault"; pending files "vault-N.pending" (synchronous publish) and
// "vault-N.async-H.pending" (asynchronous publish). The whole file name must match, so that a
// stranger's "myvault-1.vault" in the directory is never read or deleted.
ClassifiedName classify(std::string_view name) {
    constexpr std::string_view prefix = "vault-";
    if (!name.starts_with(prefix))
        return {};
    name.remove_prefix(prefix.size());
    const std::size_t digitsEnd = [&] {
        std::size_t i = 0;
        while (i < name.size() && isDigit(name[i]))
            ++i;
        return i;
    }();
    if (digitsEnd == 0)
        return {};
    const std::string_view digits = name.substr(0, digitsEnd);
    std::string_view rest = name.substr(digitsEnd);
    if (rest == ".vault")
        return {FileKind::Committed, digits};
    if (rest == ".pending")
        return {FileKind::Pending, {}};
    constexpr std::string_view async = ".async-";
    constexpr std::string_view pending = ".pending";
    if (rest.starts_with(async) && rest.ends_with(pending) &&
        rest.size() > async.size() + pending.size()) {
        const auto hex = rest.substr(async.size(), rest.size() - async.size() - pending.size());
        if (allOf(hex, isLowerHex))
            return {FileKind::Pending, {}};
    }
    return {};
}

std::string_view withoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return digits;
}

// Decimal digits to a number; nullopt when it does not fit.
std::optional<std::int64_t> toNumber(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Frames older than the one before the newest, or below the erasure floor, are retired.
bool isRetiredFrame(std::string_view digits, std::int64_t generation, std::int64_t floor) {
    const auto number = toNumber(digits);
    if (!number)
        return false;  // too large to be older than anything we wrote
    return *number < generation - 1 || *number < floor;
}

std::string frameName(std::int64_t generation) {
    return "vault-" + std::to_string(generation) + ".vault";
}

QString toQString(const fs::path& path) {
    return QFile::decodeName(path.native().c_str());
}

// ---- files ------------------------------------------------------------------------------------

[[noreturn]] void throwFileError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A pending frame file written as the frame is encoded, and flushed to the disk before it is
// closed, so that a rename that follows never exposes a frame whose bytes are still only in the
// page cache. The caller removes the file when anything fails.
class DurableFile final : public vault::FrameOutput {
public:
    explicit DurableFile(fs::path path) : _path(std::move(path)) {
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (_fd < 0)
            throwFileError("Cannot create vault file", _path, errno);
    }
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    ~DurableFile() override {
        if (_fd >= 0)
            ::close(_fd);
    }

    void write(std::string_view bytes) override {
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t written = ::write(_fd, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                throwFileError("Cannot write vault file", _path, errno);
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    void commit() {
        if (::fsync(_fd) != 0)
            throwFileError("Cannot flush vault file", _path, errno);
        const int fd = std::exchange(_fd, -1);
        if (::close(fd) != 0)
            throwFileError("Cannot close vault file", _path, errno);
    }

private:
    fs::path _path;
    int _fd = -1;
};

// Encodes, encrypts and writes one frame into `path` as it goes, then flushes it. Returns the
// size of the file.
std::size_t writeFrameFile(const fs::path& path, const vault::VaultKeyBytes& key,
                           std::int64_t generation, std::int64_t erasureFloor,
                           const vault::SecretMap& secrets, const vault::Metadata& metadata) {
    DurableFile file(path);
    const std::size_t size =
        vault::writeFrame(file, key, generation, erasureFloor, secrets, metadata);
    file.commit();
    return size;
}

QByteArray readWhole(const fs::path& path, std::int64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throwFileError("Cannot open vault frame", path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throwFileError("Cannot read vault frame", path, errno);
    // The size guard comes before any allocation.
    if (info.st_size > limit)
        throw StateError("Vault limit");
    QByteArray bytes;
    bytes.resize(static_cast<qsizetype>(info.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot read vault frame", path, errno);
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

// "vault.lock" held under an exclusive flock for the store's whole life. flock (unlike fcntl
// record locks) belongs to the open file description, so a second open of the same directory in
// this very process is refused as well as one from another process.
class LockFile {
public:
    LockFile() = default;
    explicit LockFile(const fs::path& path) {
        _fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (_fd < 0)
            throw StateError("Vault already open or lock unavailable");
        if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(_fd);
            _fd = -1;
            throw StateError("Vault already open or lock unavailable");
        }
    }
    LockFile(LockFile&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    LockFile& operator=(LockFile&& other) noexcept {
        if (this != &other) {
            release();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    ~LockFile() { release(); }

    void release() {
        if (_fd < 0)
            return;
        ::flock(_fd, LOCK_UN);  // an error here changes nothing: closing drops the lock anyway
        ::close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
};

// ---- background work --------------------------------------------------------------------------

// The vault's own workers. Encoding and flushing a large frame is background work: the threads
// run at a lower priority so that on a busy machine they yield to the UI thread rather than
// competing with it for the same cores.
QThreadPool& workerPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();  // never destroyed: workers may still finish at exit
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

void lowerThreadPriority() {
#ifdef __linux__
    thread_local bool lowered = false;
    if (!lowered) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
        lowered = true;
    }
#endif
}

// Runs `job` on the vault's worker pool and hands its result (or its exception) back on the
// caller's thread. The job owns copies of everything it touches.
template <typename Job>
auto onWorker(Job job) -> QCoro::Task<decltype(job())> {
    using Result = decltype(job());
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run(&workerPool(), [job = std::move(job)]() mutable {
        lowerThreadPriority();
        Outcome outcome;
        try {
            outcome.value.emplace(job());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

struct FrameInput {
    vault::VaultKeyBytes key;
    vault::SecretMap secrets;
    std::int64_t generation = 0;
    std::int64_t erasureFloor = 0;
    // Either the complete metadata, or the current entries with a patch laid over them.
    std::optional<Json> metadata;
    vault::Metadata base;
    Json patch;
    std::function<vault::MetadataEntries()> workerPatch;
    // Secret changes, applied to `secrets` on the worker.
    vault::SecretMap writes;
    QSet<QString> removals;
};

struct EncodedFrame {
    std::size_t size = 0;  // of the frame file
    vault::Metadata metadata;
    QByteArray fingerprint;
    // Set only when the frame changes secrets.
    std::optional<vault::SecretMap> secrets;
    std::int64_t erasureFloor = 0;
};

void layOver(vault::MetadataEntries& entries, Json patch) {
    if (patch.is_null())
        return;
    if (!patch.is_object())
        throw ArgumentError("Metadata patch must be an object");
    for (auto it = patch.begin(); it != patch.end(); ++it)
        entries[it.key()] = std::make_shared<const vault::MetadataEntry>(std::move(it.value()));
}

void layOver(vault::MetadataEntries& entries, vault::MetadataEntries patch) {
    for (auto& [key, value] : patch)
        entries[key] = std::move(value);
}

// Builds the frame of `input` and writes it into the pending file `path` on the worker.
EncodedFrame encodeFrame(FrameInput input, const fs::path& path) {
    vault::Metadata metadata;
    if (input.metadata) {
        metadata = vault::splitMetadata(std::move(*input.metadata));
    } else {
        // Entries the patch does not name are shared with the committed state, not copied.
        metadata = input.base ? std::move(input.base) : vault::MetadataEntries{};
        layOver(*metadata, std::move(input.patch));
        if (input.workerPatch)
            layOver(*metadata, input.workerPatch());
    }
    EncodedFrame frame;
    frame.erasureFloor = input.erasureFloor;
    if (!input.writes.isEmpty() || !input.removals.isEmpty()) {
        for (auto it = input.writes.cbegin(); it != input.writes.cend(); ++it) {
            // Read back by a strict JSON parser: text that is not well-formed UTF-8 would make
            // the whole vault unreadable at the next start.
            if (!isValidUtf8(std::string_view(it.value().constData(),
                                              static_cast<std::size_t>(it.value().size())))) {
                throw StateError("Invalid secret batch");
            }
            input.secrets.insert(it.key(), it.value());
        }
        for (const QString& reference : input.removals)
            input.secrets.remove(reference);
        // Removing a secret raises the floor to this frame, so that no older frame still holding
        // the removed text stays on disk.
        if (!input.removals.isEmpty())
            frame.erasureFloor = input.generation;
    }
    frame.size = writeFrameFile(path, input.key, input.generation, frame.erasureFloor,
                                input.secrets, metadata);
    input.key.wipe();
    frame.fingerprint = vault::subscriptionsFingerprint(metadata);
    frame.metadata = std::move(metadata);
    if (!input.writes.isEmpty() || !input.removals.isEmpty())
        frame.secrets = std::move(input.secrets);
    return frame;
}

// Freeing a large replaced JSON tree takes long enough to be felt on the UI thread; the last
// references are dropped on a worker instead.
void releaseInBackground(vault::Metadata old) {
    if (!old)
        return;
    workerPool().start([old = std::move(old)]() mutable {
        lowerThreadPriority();
        old.reset();
        releaseFreedMemorySoon();
    });
}

// A frame's large buffers (plaintext, ciphertext, its text) come and go with every publish, on
// whichever thread encoded them. The allocator keeps such freed memory for later use by that
// thread, so a process that once wrote a 30 MB frame would go on holding that much and more.
// After a large frame the free memory of every allocator arena is handed back to the system,
// on a worker.
constexpr std::size_t kTrimAfterFrameBytes = 1 << 20;

void releaseFreedMemory(std::size_t frameBytes) {
#ifdef __GLIBC__
    if (frameBytes < kTrimAfterFrameBytes)
        return;
    workerPool().start([] {
        lowerThreadPriority();
        ::malloc_trim(0);
    });
    // The replaced state is freed on other workers, maybe after this trim.
    releaseFreedMemorySoon();
#else
    (void)frameBytes;
#endif
}

// The same for a replaced secret map: its nodes are freed on a worker.
void releaseInBackground(vault::SecretMap old) {
    if (old.isEmpty())
        return;
    workerPool().start([old = std::move(old)]() mutable {
        lowerThreadPriority();
        old = vault::SecretMap();
        releaseFreedMemorySoon();
    });
}

// The state a frame replaced is freed on a worker, and after a large frame the allocator's free
// memory is handed back in the same job, right after those frees.
void releaseAfterFrame(vault::Metadata metadata, vault::SecretMap secrets, std::size_t frameBytes) {
    if (frameBytes < kTrimAfterFrameBytes) {
        releaseInBackground(std::move(metadata));
        releaseInBackground(std::move(secrets));
        return;
    }
    workerPool().start([metadata = std::move(metadata), secrets = std::move(secrets)]() mutable {
        lowerThreadPriority();
        metadata.reset();
        secrets = vault::SecretMap();
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
        // What the caller frees after the commit comes later still.
        releaseFreedMemorySoon();
    });
}

}  // namespace

// ---- freed memory ------------------------------------------------------------------------------

namespace {

constexpr auto kTrimQuietTime = std::chrono::milliseconds(250);
std::atomic<std::uint64_t> trimRequests{0};
std::atomic<bool> trimScheduled{false};

// One thread that only waits and trims, so that waiting for quiet never holds up a publish.
QThreadPool& trimPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();  // never destroyed: the trim may still run at exit
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

}  // namespace

void releaseFreedMemorySoon() {
#ifdef __GLIBC__
    trimRequests.fetch_add(1);
    if (trimScheduled.exchange(true))
        return;  // the waiting trim covers this request too
    trimPool().start([] {
        lowerThreadPriority();
        std::uint64_t seen = 0;
        do {
            seen = trimRequests.load();
            std::this_thread::sleep_for(kTrimQuietTime);
        } while (trimRequests.load() != seen);
        // A request from here on schedules another trim; one that came in between was made
        // after its memory was freed, which the trim below hands back.
        trimScheduled.store(false);
        ::malloc_trim(0);
    });
#endif
}

// ---- state ------------------------------------------------------------------------------------

struct PublishTail {
    QPromise<void> promise;
    QFuture<void> future;
    PublishTail() {
        promise.start();
        future = promise.future();
    }
};

struct EncryptedSecretStore::State {
    QString directory;
    QString keyStore;
    fs::path path;
    vault::VaultKeyBytes key;
    LockFile lock;
    vault::SecretMap secrets;
    vault::Metadata metadata;
    std::int64_t generation = 0;
    std::int64_t erasureFloor = 0;
    std::optional<QByteArray> fingerprint;
    std::int64_t subscriptionsRevision = 0;
    bool cleanupIncomplete = false;
    bool closed = false;
    // The same flag for background clean-ups, which must stop once the store is closed.
    std::shared_ptr<std::atomic<bool>> closedFlag = std::make_shared<std::atomic<bool>>(false);
    QSet<QString> inFlight;  // names of pending files asynchronous publishes are writing
    std::shared_ptr<PublishTail> tail;
    std::function<void(const QString&)> beforeRename;

    void ensureOpen() const {
        if (closed)
            throw StateError(kVaultClosed);
    }

    // Returns the metadata it replaced, for the caller to free off this thread.
    [[nodiscard]] vault::Metadata acceptMetadata(vault::Metadata value, QByteArray newFingerprint) {
        std::swap(metadata, value);
        if (!fingerprint || *fingerprint != newFingerprint) {
            fingerprint = std::move(newFingerprint);
            ++subscriptionsRevision;
        }
        return value;
    }

    // Returns the size of the frame file it read (0 for none).
    std::size_t recover();
    void cleanUp();
};

std::size_t EncryptedSecretStore::State::recover() {
    // Only the newest frame counts; an older one is never a fallback, because it may still hold
    // secrets the user has since removed, or miss ones they added.
    std::string_view newestDigits;
    std::string newestName;
    for (const auto& entry : fs::directory_iterator(path)) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        const auto classified = classify(name);
        if (classified.kind != FileKind::Committed)
            continue;
        const auto digits = withoutLeadingZeros(classified.digits);
        const auto best = withoutLeadingZeros(newestDigits);
        if (newestName.empty() || digits.size() > best.size() ||
            (digits.size() == best.size() && digits > best)) {
            newestName = name;
            newestDigits = classify(newestName).digits;
        }
    }
    if (newestName.empty())
        return 0;

    try {
        const auto number = toNumber(newestDigits);
        if (!number)
            throw StateError("Invalid vault frame");
        QByteArray text = readWhole(path / newestName, vault::kMaxFrameFileBytes);
        auto frame = vault::decodeFrame(key, *number, text);
        const auto size = static_cast<std::size_t>(text.size());
        text = QByteArray();
        generation = frame.generation;
        erasureFloor = frame.erasureFloor;
        secrets = std::move(frame.secrets);
        const auto fingerprint = vault::subscriptionsFingerprint(frame.metadata);
        releaseInBackground(acceptMetadata(std::move(frame.metadata), fingerprint));
        return size;
    } catch (...) {
        // Size, JSON, schema, number, decryption or inner generation: the user sees one answer,
        // and nothing on disk is touched.
        throw StateError(kAuthenticationFailed);
    }
}

void EncryptedSecretStore::State::cleanUp() {
    cleanupIncomplete = false;
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) {
        cleanupIncomplete = true;
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            cleanupIncomplete = true;
            return;
        }
        std::error_code kindError;
        if (!it->is_regular_file(kindError))
            continue;
        const std::string name = it->path().filename().string();
        if (inFlight.contains(QString::fromStdString(name)))
            continue;
        const auto classified = classify(name);
        const bool retire = classified.kind == FileKind::Pending ||
                            (classified.kind == FileKind::Committed &&
                             isRetiredFrame(classified.digits, generation, erasureFloor));
        if (!retire)
            continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
        if (removeError)
            cleanupIncomplete = true;
    }
}

namespace {

// The asynchronous clean-up: retires old committed frames on a worker and never touches pending
// files (another publish may be writing one).
QCoro::Task<void> cleanUpInBackground(std::shared_ptr<EncryptedSecretStore::State> state) {
    if (state->closed)
        co_return;
    auto sweep = [path = state->path, generation = state->generation, floor = state->erasureFloor,
                  closed = state->closedFlag]() {
        std::error_code error;
        fs::directory_iterator it(path, error);
        if (error)
            return true;
        bool failure = false;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                return true;
            if (closed->load())
                return failure;
            std::error_code kindError;
            if (!it->is_regular_file(kindError))
                continue;
            const std::string name = it->path().filename().string();
            const auto classified = classify(name);
            if (classified.kind != FileKind::Committed ||
                !isRetiredFrame(classified.digits, generation, floor))
                continue;
            std::error_code removeError;
            fs::remove(it->path(), removeError);
            if (removeError)
                failure = true;
        }
        return failure;
    };
    const bool failed = co_await onWorker(std::move(sweep));
    if (failed)
        state->cleanupIncomplete = true;
}

QString randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    vault::secureRandom(random.data(), random.size());
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(random.data()), static_cast<qsizetype>(bytes))
            .toHex());
}

// Fills a frame's input (all but key, secrets, generation and floor) against the committed state.
using FramePreparer = std::function<void(const EncryptedSecretStore::State&, FrameInput&)>;

QCoro::Task<bool> publishInBackground(std::shared_ptr<EncryptedSecretStore::State> state,
                                      FramePreparer prepare, std::function<bool()> stillWanted,
                                      std::function<void()> onCommitted) {
    // Queue behind the publish before this one; whatever happens, hand the turn on at the end.
    auto previous = state->tail;
    auto own = std::make_shared<PublishTail>();
    state->tail = own;
    struct TurnRelease {
        EncryptedSecretStore::State* state;
        std::shared_ptr<PublishTail> own;
        ~TurnRelease() {
            own->promise.finish();
            if (state->tail == own)
                state->tail.reset();
        }
    } turn{state.get(), own};
    if (previous)
        co_await previous->future;

    // A pending file this publish is writing: never swept by the synchronous clean-up while
    // listed, and never left behind.
    struct PendingFile {
        EncryptedSecretStore::State* state;
        std::optional<QString> name;
        void drop() {
            if (!name)
                return;
            state->inFlight.remove(*name);
            std::error_code ignored;
            fs::remove(state->path / name->toStdString(), ignored);
            name.reset();
        }
        ~PendingFile() { drop(); }
    } pending{state.get(), std::nullopt};

    const auto wanted = [&] { return !stillWanted || stillWanted(); };
    while (true) {
        state->ensureOpen();
        if (!wanted())
            co_return false;
        state->ensureOpen();  // the caller's check may have closed the vault

        const std::int64_t base = state->generation;
        FrameInput input;
        input.key = state->key;
        input.secrets = state->secrets;
        input.generation = base + 1;
        input.erasureFloor = state->erasureFloor;
        prepare(*state, input);

        const std::string committedName = frameName(base + 1);
        const QString pendingName =
            QStringLiteral("vault-%1.async-%2.pending").arg(base + 1).arg(randomHex(12));
        state->inFlight.insert(pendingName);
        pending.name = pendingName;
        const fs::path pendingPath = state->path / pendingName.toStdString();
        // g++ 12 mishandles temporaries inside a co_await expression: name every job first.
        auto encode = [input = std::move(input), pendingPath]() mutable {
            return encodeFrame(std::move(input), pendingPath);
        };
        EncodedFrame frame = co_await onWorker(std::move(encode));

        state->ensureOpen();
        if (!wanted())
            co_return false;
        state->ensureOpen();  // the caller's check may have closed the vault
        if (state->generation != base) {
            pending.drop();
            continue;  // a synchronous publish won; rebuild on it
        }
        // From the generation check to onCommitted nothing may interleave: no co_await here.
        if (state->beforeRename)
            state->beforeRename(toQString(pendingPath));
        fs::rename(pendingPath, state->path / committedName);
        state->inFlight.remove(pendingName);
        pending.name.reset();
        vault::Metadata replaced =
            state->acceptMetadata(std::move(frame.metadata), std::move(frame.fingerprint));
        vault::SecretMap replacedSecrets;
        if (frame.secrets) {
            std::swap(state->secrets, *frame.secrets);
            replacedSecrets = std::move(*frame.secrets);
        }
        state->erasureFloor = frame.erasureFloor;
        state->generation = base + 1;
        if (onCommitted)
            onCommitted();
        releaseAfterFrame(std::move(replaced), std::move(replacedSecrets), frame.size);

        co_await cleanUpInBackground(state);
        co_return true;
    }
}

}  // namespace

// ---- store ------------------------------------------------------------------------------------

EncryptedSecretStore::EncryptedSecretStore(std::shared_ptr<State> state)
    : _state(std::move(state)) {}

EncryptedSecretStore::~EncryptedSecretStore() {
    dispose();
}

namespace {

// Large blocks (frame pieces, the servers' metadata text, downloaded bodies, whole lists) are
// mapped and unmapped on their own. glibc's default raises this threshold to the size of every
// mapped block freed, so after one 8 MB text is freed, blocks of up to 8 MB come from the heap
// and the freed ones stay with the process until the next trim; measured with 20,000 servers
// under load, the fixed threshold keeps about 6 MB less resident at no cost in time.
void fixLargeBlockThreshold() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
#endif
}

}  // namespace

QCoro::Task<std::unique_ptr<EncryptedSecretStore>> EncryptedSecretStore::open(
    QString directory, std::shared_ptr<VaultKeyStore> keys) {
    fixLargeBlockThreshold();
    if (!keys)
        keys = VaultKeyStore::system();
    const fs::path path(QFile::encodeName(directory).toStdString());
    fs::create_directories(path);
    // From here on the lock is released on every failure by its own destructor.
    LockFile lock(path / "vault.lock");

    std::optional<QString> entry = co_await keys->read(keyEntryName);
    vault::VaultKeyBytes key;
    if (!entry) {
        // Frames without a key can never be read again; making a new key would silently start
        // an empty vault on top of them.
        for (const auto& item : fs::directory_iterator(path)) {
            if (item.path().filename().string().ends_with(".vault")) {
                throw StateError("Vault key unavailable; recovery required");
            }
        }
        QByteArray fresh(static_cast<qsizetype>(vault::kKeyBytes), '\0');
        vault::secureRandom(reinterpret_cast<unsigned char*>(fresh.data()), vault::kKeyBytes);
        QByteArray encoded = fresh.toBase64();
        key.assign(fresh);
        OPENSSL_cleanse(fresh.data(), static_cast<size_t>(fresh.size()));
        const QString text = QString::fromLatin1(encoded);
        OPENSSL_cleanse(encoded.data(), static_cast<size_t>(encoded.size()));
        co_await keys->write(keyEntryName, text);
    } else {
        QByteArray encoded = entry->toLatin1();
        auto decoded =
            QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        OPENSSL_cleanse(encoded.data(), static_cast<size_t>(encoded.size()));
        const bool valid = decoded && key.assign(decoded.decoded);
        OPENSSL_cleanse(decoded.decoded.data(), static_cast<size_t>(decoded.decoded.size()));
        if (!valid)
            throw StateError("Invalid vault key");
    }

    auto state = std::make_shared<State>();
    state->directory = directory;
    state->keyStore = keys->describe();
    state->path = path;
    state->key = key;
    key.wipe();
    state->lock = std::move(lock);
    fs::create_directories(path);
    const std::size_t frameBytes = state->recover();
    state->cleanUp();
    // Reading the frame took several times its size in buffers that are gone now.
    releaseFreedMemory(frameBytes);
    co_return std::unique_ptr<EncryptedSecretStore>(new EncryptedSecretStore(std::move(state)));
}

QString EncryptedSecretStore::directory() const {
    return _state->directory;
}

QString EncryptedSecretStore::keyStoreDescription() const {
    return _state->keyStore;
}

std::optional<QString> EncryptedSecretStore::read(const QString& reference) const {
    _state->ensureOpen();
    auto found = _state->secrets.constFind(reference);
    if (found == _state->secrets.constEnd())
        return std::nullopt;
    return QString::fromUtf8(*found);
}

std::optional<std::string> EncryptedSecretStore::readUtf8(const QString& reference) const {
    _state->ensureOpen();
    auto found = _state->secrets.constFind(reference);
    if (found == _state->secrets.constEnd())
        return std::nullopt;
    return found->toStdString();
}

bool EncryptedSecretStore::contains(const QString& reference) const {
    _state->ensureOpen();
    return _state->secrets.contains(reference);
}

Json EncryptedSecretStore::metadata() const {
    _state->ensureOpen();
    return vault::joinMetadata(_state->metadata);
}

Json EncryptedSecretStore::readMetadataField(const std::string& key) const {
    _state->ensureOpen();
    const auto& metadata = _state->metadata;
    if (!metadata)
        return Json();
    auto found = metadata->find(key);
    return found == metadata->end() ? Json() : found->second->value();
}

std::shared_ptr<const Json> EncryptedSecretStore::readMetadataShared(const std::string& key) const {
    _state->ensureOpen();
    const auto& metadata = _state->metadata;
    if (!metadata)
        return nullptr;
    auto found = metadata->find(key);
    if (found == metadata->end())
        return nullptr;
    const std::shared_ptr<const vault::MetadataEntry>& entry = found->second;
    if (const Json* tree = entry->tree())
        return std::shared_ptr<const Json>(entry, tree);
    return std::make_shared<const Json>(entry->value());
}

Json EncryptedSecretStore::readMetadataExcept(const std::vector<std::string>& keys) const {
    _state->ensureOpen();
    Json result = Json::object();
    const auto& metadata = _state->metadata;
    if (!metadata)
        return result;
    for (const auto& [key, value] : *metadata) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            result[key] = value->value();
    }
    return result;
}

void EncryptedSecretStore::publish(const QMap<QString, QString>& secretWrites,
                                   const QSet<QString>& secretRemovals, Json metadata) {
    QMap<QString, QByteArray> utf8;
    for (auto it = secretWrites.cbegin(); it != secretWrites.cend(); ++it) {
        utf8.insert(it.key(), it.value().toUtf8());
    }
    publishUtf8(utf8, secretRemovals, std::move(metadata));
}

namespace {

void checkSecretBatch(const EncryptedSecretStore::State& s,
                      const QMap<QString, QByteArray>& secretWrites,
                      const QSet<QString>& secretRemovals) {
    for (auto it = secretWrites.cbegin(); it != secretWrites.cend(); ++it) {
        // The frame is read back by a strict JSON parser: a reference or text that is not
        // well-formed Unicode would make the whole vault unreadable at the next start.
        if (it.key().isEmpty() || s.secrets.contains(it.key()) ||
            !QStringView(it.key()).isValidUtf16() ||
            !isValidUtf8(std::string_view(it.value().constData(),
                                          static_cast<std::size_t>(it.value().size())))) {
            throw StateError("Invalid secret batch");
        }
    }
    for (const QString& reference : secretRemovals) {
        if (reference.isEmpty())
            throw StateError("Invalid secret batch");
    }
}

// Writes and commits one frame of the committed secrets with the given changes and `shared` as
// the metadata.
void commitFrame(EncryptedSecretStore::State& s, const QMap<QString, QByteArray>& secretWrites,
                 const QSet<QString>& secretRemovals, vault::Metadata shared);

}  // namespace

void EncryptedSecretStore::publishUtf8(const QMap<QString, QByteArray>& secretWrites,
                                       const QSet<QString>& secretRemovals, Json metadata) {
    State& s = *_state;
    s.ensureOpen();
    checkSecretBatch(s, secretWrites, secretRemovals);
    commitFrame(s, secretWrites, secretRemovals, vault::splitMetadata(std::move(metadata)));
}

void EncryptedSecretStore::publishPatch(const QMap<QString, QString>& secretWrites,
                                        const QSet<QString>& secretRemovals, Json patch) {
    QMap<QString, QByteArray> utf8;
    for (auto it = secretWrites.cbegin(); it != secretWrites.cend(); ++it) {
        utf8.insert(it.key(), it.value().toUtf8());
    }
    publishPatchUtf8(utf8, secretRemovals, std::move(patch));
}

void EncryptedSecretStore::publishPatchUtf8(const QMap<QString, QByteArray>& secretWrites,
                                            const QSet<QString>& secretRemovals, Json patch,
                                            vault::MetadataEntries entries) {
    State& s = *_state;
    s.ensureOpen();
    checkSecretBatch(s, secretWrites, secretRemovals);
    vault::MetadataEntries metadata = s.metadata.value_or(vault::MetadataEntries{});
    layOver(metadata, std::move(patch));
    layOver(metadata, std::move(entries));
    commitFrame(s, secretWrites, secretRemovals, std::move(metadata));
}

namespace {

void commitFrame(EncryptedSecretStore::State& s, const QMap<QString, QByteArray>& secretWrites,
                 const QSet<QString>& secretRemovals, vault::Metadata shared) {
    vault::SecretMap secrets = s.secrets;
    for (auto it = secretWrites.cbegin(); it != secretWrites.cend(); ++it) {
        secrets.insert(it.key(), it.value());
    }
    for (const QString& reference : secretRemovals)
        secrets.remove(reference);
    const std::int64_t generation = s.generation + 1;
    // Removing a secret raises the floor to this frame, so that no older frame still holding
    // the removed text stays on disk.
    const std::int64_t floor = secretRemovals.isEmpty() ? s.erasureFloor : generation;

    const fs::path pendingPath = s.path / ("vault-" + std::to_string(generation) + ".pending");
    std::size_t frameBytes = 0;
    try {
        frameBytes = writeFrameFile(pendingPath, s.key, generation, floor, secrets, shared);
        if (s.beforeRename)
            s.beforeRename(toQString(pendingPath));
        fs::rename(pendingPath, s.path / frameName(generation));
    } catch (...) {
        std::error_code ignored;
        fs::remove(pendingPath, ignored);
        throw;
    }

    s.secrets = std::move(secrets);
    const auto fingerprint = vault::subscriptionsFingerprint(shared);
    vault::Metadata replaced = s.acceptMetadata(std::move(shared), fingerprint);
    s.generation = generation;
    s.erasureFloor = floor;
    s.cleanUp();
    releaseAfterFrame(std::move(replaced), {}, frameBytes);
}

}  // namespace

QCoro::Task<void> EncryptedSecretStore::compactEntriesAsync(std::vector<std::string> keys) {
    std::shared_ptr<State> state = _state;
    state->ensureOpen();
    if (!state->metadata)
        co_return;
    vault::MetadataEntries trees;
    for (const std::string& key : keys) {
        auto found = state->metadata->find(key);
        if (found != state->metadata->end() && !found->second->isText())
            trees.insert(*found);
    }
    if (trees.empty())
        co_return;
    auto compact = [trees]() {
        vault::MetadataEntries texts;
        std::size_t bytes = 0;
        for (const auto& [key, entry] : trees) {
            auto text = vault::MetadataEntry::asText(*entry->tree());
            bytes += text->text().size();
            texts.emplace(key, std::move(text));
        }
        return std::make_pair(std::move(texts), bytes);
    };
    std::pair<vault::MetadataEntries, std::size_t> compacted;
    try {
        compacted = co_await onWorker(std::move(compact));
    } catch (const std::exception&) {
        co_return;  // the trees stay; they are the same value
    }
    auto& [texts, bytes] = compacted;
    if (state->closed || !state->metadata)
        co_return;
    vault::MetadataEntries replaced;
    for (auto& [key, text] : texts) {
        auto found = state->metadata->find(key);
        // A publish meanwhile replaced the entry: its own value stands.
        if (found == state->metadata->end() || found->second != trees.at(key))
            continue;
        replaced.emplace(key, std::exchange(found->second, std::move(text)));
    }
    trees.clear();
    releaseInBackground(vault::Metadata(std::move(replaced)));
    releaseFreedMemory(bytes);
}

QCoro::Task<bool> EncryptedSecretStore::publishMetadataAsync(std::function<Json()> build,
                                                             std::function<bool()> stillWanted,
                                                             std::function<void()> onCommitted) {
    if (!build)
        throw ArgumentError("Metadata builder missing");
    auto prepare = [build = std::move(build)](const State&, FrameInput& input) {
        input.metadata = build();
    };
    return publishInBackground(_state, std::move(prepare), std::move(stillWanted),
                               std::move(onCommitted));
}

QCoro::Task<bool> EncryptedSecretStore::publishMetadataPatchAsync(
    std::function<Json()> patch, std::function<bool()> stillWanted,
    std::function<void()> onCommitted) {
    if (!patch)
        throw ArgumentError("Metadata patch missing");
    auto prepare = [patch = std::move(patch)](const State& state, FrameInput& input) {
        input.base = state.metadata;
        input.patch = patch();
        if (input.patch.is_null())
            input.patch = Json::object();
        if (!input.patch.is_object())
            throw ArgumentError("Metadata patch must be an object");
    };
    return publishInBackground(_state, std::move(prepare), std::move(stillWanted),
                               std::move(onCommitted));
}

QCoro::Task<bool> EncryptedSecretStore::publishAsync(std::function<SecretBatch()> build,
                                                     std::function<bool()> stillWanted,
                                                     std::function<void()> onCommitted) {
    if (!build)
        throw ArgumentError("Secret batch builder missing");
    auto prepare = [build = std::move(build)](const State& state, FrameInput& input) {
        SecretBatch batch = build();
        for (auto it = batch.writes.cbegin(); it != batch.writes.cend(); ++it) {
            if (it.key().isEmpty() || state.secrets.contains(it.key()) ||
                !QStringView(it.key()).isValidUtf16()) {
                throw StateError("Invalid secret batch");
            }
        }
        for (const QString& reference : batch.removals) {
            if (reference.isEmpty())
                throw StateError("Invalid secret batch");
        }
        if (!batch.patch.is_null() && !batch.patch.is_object())
            throw ArgumentError("Metadata patch must be an object");
        input.base = state.metadata;
        input.patch = std::move(batch.patch);
        input.workerPatch = std::move(batch.workerPatch);
        input.writes = std::move(batch.writes);
        input.removals = std::move(batch.removals);
    };
    return publishInBackground(_state, std::move(prepare), std::move(stillWanted),
                               std::move(onCommitted));
}

bool EncryptedSecretStore::secretEquals(const QString& reference, std::string_view text) const {
    _state->ensureOpen();
    auto found = _state->secrets.constFind(reference);
    return found != _state->secrets.constEnd() &&
           std::string_view(found->constData(), static_cast<std::size_t>(found->size())) == text;
}

std::optional<QByteArray> EncryptedSecretStore::readShared(const QString& reference) const {
    _state->ensureOpen();
    auto found = _state->secrets.constFind(reference);
    if (found == _state->secrets.constEnd())
        return std::nullopt;
    return *found;
}

EncryptedSecretStore::SharedSecretReader EncryptedSecretStore::sharedReader() const {
    _state->ensureOpen();
    // An implicitly shared copy: this thread detaches from it on its next change.
    return [secrets = _state->secrets](const QString& reference) -> std::optional<QByteArray> {
        auto found = secrets.constFind(reference);
        if (found == secrets.constEnd())
            return std::nullopt;
        return *found;
    };
}

std::int64_t EncryptedSecretStore::subscriptionsRevision() const {
    return _state->subscriptionsRevision;
}

bool EncryptedSecretStore::cleanupIncomplete() const {
    return _state->cleanupIncomplete;
}

std::int64_t EncryptedSecretStore::generation() const {
    return _state->generation;
}

void EncryptedSecretStore::dispose() {
    State& s = *_state;
    if (s.closed)
        return;
    s.closed = true;
    s.closedFlag->store(true);
    s.secrets.clear();
    releaseInBackground(std::exchange(s.metadata, std::nullopt));
    s.key.wipe();
    s.lock.release();
}

bool EncryptedSecretStore::isClosed() const {
    return _state->closed;
}

void EncryptedSecretStore::setBeforeRenameHookForTesting(
    std::function<void(const QString& pendingPath)> hook) {
    _state->beforeRename = std::move(hook);
}

}  // namespace pyxol
