/*
 * Holds the list of servers, their stored revisions, the current selection and the preferences as
 * one immutable state object, and writes each change of it to the encrypted store as a frame. The
 * state is loaded on first use; a change copies it, alters the copy, publishes it, and swaps it in
 * only once the frame is committed. Imports go through a preparation step that compares drafts
 * with the committed documents, either on the caller's thread or on a worker whose result is used
 * only if nothing else committed meanwhile. Synchronous methods check the caller's expected
 * version. Asynchronous ones that take a version check it at the start and rebuild on whatever
 * state is current at their turn.
 */
#include "app/data/profile_repository.h"

#include "app/base/errors.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/server_presentation.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <QtConcurrent/QtConcurrentRun>

#include <QSet>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace pyxol {

using Json = ProfileRepository::Json;
using Stored = ProfileRepository::StoredJson;

namespace {

// The text entries last made of a profile list and of a revision map, with the lists they were
// made of (weakly: a list that is gone is never matched again).
struct StateTexts {
    // Guards the four fields below. It is held for the lookup and for storing a result, not while
    // text is being built, so two threads may build the same text at once; the later one simply
    // replaces the earlier.
    std::mutex lock;
    std::weak_ptr<const void> profilesOf;
    std::shared_ptr<const vault::MetadataEntry> profiles;
    std::weak_ptr<const void> refsOf;
    std::shared_ptr<const vault::MetadataEntry> refs;
};

}  // namespace

// Treated as immutable once it is shared: snapshots, workers and pending publishes hold pointers
// to old states. To change something, copy the state, edit the copy and publish it. The copy is
// cheap because the profile list and the revision map are shared pointers; only the small fields
// and the preferences are really duplicated.
struct ProfileRepository::State {
    std::shared_ptr<const std::vector<ProfileRecord>> profiles =
        std::make_shared<const std::vector<ProfileRecord>>();
    // Revision id -> secret reference. Shared between states until a change copies it: most
    // changes (a selection, a title) leave it alone, and it holds every revision ever written.
    using Refs = std::map<std::string, std::string>;
    std::shared_ptr<const Refs> refs = std::make_shared<const Refs>();
    // Goes up by one with each change and is what callers hand back as their expected version,
    // while `sequence` is the number source for both profile ids and secret references. The two
    // move independently: a rename raises the version and leaves the sequence alone.
    std::int64_t version = 0;
    std::int64_t sequence = 0;
    // A profile id such as "profile-7", whereas `active` is a revision id such as "profile-7:3".
    // They are therefore checked against different things: this one against the profile list, the
    // other against `refs`.
    std::optional<std::string> selected;
    std::optional<std::string> active;
    Stored preferences = Stored::object();
    // Shared by every state copied from this one: a frame that changes neither list (a refresh
    // that finds its servers as they were, a selection) writes the text made before instead of
    // encoding thousands of records again. Used from workers, hence the lock.
    std::shared_ptr<StateTexts> texts = std::make_shared<StateTexts>();
};

namespace {

[[noreturn]] void unsupportedSchema() {
    throw StateError("Unsupported repository schema");
}

// A linear scan. The pointer leads into the given vector, so it lasts only while that vector lives
// and is not changed.
const ProfileRecord* findIn(const std::vector<ProfileRecord>& profiles, const std::string& id) {
    for (const auto& p : profiles) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

// The profile id part of a revision id ("profile-7:3" -> "profile-7").
std::string_view profileOf(std::string_view revisionId) {
    // Splits at the last colon. Without a colon the result is empty and so matches no profile with
    // a non-empty id. The view borrows the argument's characters and must not outlive them.
    const auto colon = revisionId.rfind(':');
    return colon == std::string_view::npos ? std::string_view() : revisionId.substr(0, colon);
}

Stored optionalText(const std::optional<std::string>& value) {
    return value ? Stored(*value) : Stored(nullptr);
}

// A server's record as the next element of the text, written without building its tree. The
// keys stay in this order on disk.
void appendEntry(vault::MetadataTextBuilder& out, const ProfileRecord& p) {
    using Field = vault::MetadataTextBuilder::Field;
    const auto optional = [](const std::optional<std::string>& value) -> decltype(Field::value) {
        if (value)
            return std::string_view(*value);
        return nullptr;
    };
    // Repeats the title when the user chose it and is null otherwise. On loading, state() prefers
    // this value over "title" for records marked with a custom title.
    const auto localTitle = p.hasCustomTitle ? decltype(Field::value)(std::string_view(p.title))
                                             : decltype(Field::value)(nullptr);
    out.objectElement({
        {"id", std::string_view(p.id)},
        {"title", std::string_view(p.title)},
        {"description", optional(p.description)},
        {"protocol", optional(p.protocol)},
        {"network", optional(p.network)},
        {"security", optional(p.security)},
        {"isFullJson", p.isFullJson},
        {"isGroup", p.isGroup},
        {"identity", std::string_view(p.identity)},
        {"secret", std::string_view(p.secret)},
        {"revision", std::int64_t(p.revision)},
        {"source", optional(p.source)},
        {"hasCustomTitle", p.hasCustomTitle},
        {"localTitle", localTitle},
    });
}

// Every entry of the repository's state. The two large ones, a record per server and a secret
// reference per revision ever written, go into every frame but are read only at start: they are
// written as text, element by element, so that no tree of them is built or kept.
vault::MetadataEntries stateEntries(const ProfileRepository::State& s) {
    // Runs on the caller's thread for synchronous publishes and on a worker for asynchronous ones.
    // It reads only the immutable state and the locked text cache, which is what lets a worker
    // call it while the repository goes on changing.
    StateTexts& texts = *s.texts;
    std::shared_ptr<const vault::MetadataEntry> profilesText, refsText;
    {
        std::lock_guard guard(texts.lock);
        // Both lists are alive (the state holds them), so a match is the very same list.
        if (texts.profilesOf.lock() == s.profiles)
            profilesText = texts.profiles;
        if (texts.refsOf.lock() == s.refs)
            refsText = texts.refs;
    }
    if (!profilesText) {
        vault::MetadataTextBuilder profiles(vault::MetadataTextBuilder::Kind::Array,
                                            s.profiles->size() * 400);
        for (const auto& p : *s.profiles)
            appendEntry(profiles, p);
        profilesText = profiles.finish();
        // The list and the text made of it are stored under one lock, so the pair stays matched
        // even when another thread stores the text of a different list at the same time. A lookup
        // for a list that has been displaced finds no match and builds its text again.
        std::lock_guard guard(texts.lock);
        texts.profilesOf = s.profiles;
        texts.profiles = profilesText;
    }
    if (!refsText) {
        vault::MetadataTextBuilder refs(vault::MetadataTextBuilder::Kind::Object,
                                        s.refs->size() * 48);
        for (const auto& [revision, secret] : *s.refs)
            refs.member(revision, Stored(secret));
        refsText = refs.finish();
        std::lock_guard guard(texts.lock);
        texts.refsOf = s.refs;
        texts.refs = refsText;
    }
    const auto tree = [](Stored value) {
        return std::make_shared<const vault::MetadataEntry>(std::move(value));
    };
    // These keys are the ones state() reads back, and 1 is the only schema number it accepts. A
    // key added here needs a matching read there, or its value is lost at the next start.
    return vault::MetadataEntries{
        {"schema", tree(1)},
        {"version", tree(s.version)},
        {"sequence", tree(s.sequence)},
        {"selected", tree(optionalText(s.selected))},
        {"active", tree(optionalText(s.active))},
        {"refs", std::move(refsText)},
        {"preferences", tree(s.preferences)},
        {"profiles", std::move(profilesText)},
    };
}

const Stored& nullValue() {
    // Gives callers something to bind a reference to when the store returns no shared entry, so
    // that an absent entry and a stored null take the same path.
    static const Stored value;
    return value;
}

// A missing key and a value of the wrong type are refused alike, unlike optionalTextField, which
// takes a missing key or a null as "no value" and refuses only other types.
std::string requiredText(const Stored& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string())
        unsupportedSchema();
    return found->get<std::string>();
}

// Takes JSON integers only: 1.0 is refused even though its value is whole, and so is the null that
// stands for a missing field.
std::int64_t requiredInteger(const Stored& value) {
    if (!value.is_number_integer())
        unsupportedSchema();
    return value.get<std::int64_t>();
}

std::optional<std::string> optionalTextField(const Stored& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        unsupportedSchema();
    return found->get<std::string>();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string trimmed(const std::string& text) {
    return q(text).trimmed().toStdString();
}

}  // namespace

// ---- records and snapshots --------------------------------------------------------------------

std::vector<std::string> ProfileRecord::tags() const {
    return ServerPresentation::tags(protocol, network, security, isFullJson);
}

// A snapshot without a list yields one shared empty vector, so callers always get a valid
// reference. Otherwise the reference, and a pointer from find(), last as long as something holds
// the snapshot's list.
const std::vector<ProfileRecord>& ProfileSnapshot::profiles() const {
    static const std::vector<ProfileRecord> none;
    return profileList ? *profileList : none;
}

const ProfileRecord* ProfileSnapshot::find(const std::string& id) const {
    return findIn(profiles(), id);
}

// The list that checkSettingKey consults: a new setting must be added here before it can be
// written. Reading is not checked against it, so getSetting on an unlisted key just finds nothing.
const std::vector<std::string>& ProfileRepository::preferenceKeys() {
    static const std::vector<std::string> keys{
        "subscriptionList",
        "representation",
        "userRules",
        "announcementsConsent",
        "windowsConnectionMode",
        "windowsProcessRules",
        "windowsCloseBehavior",
        "appearance",
        "language",
        "tourVersion",
        "probeEndpoints",
        "providerAnnouncementHistory",
        "updatePublicKey",
    };
    return keys;
}

// ---- repository -------------------------------------------------------------------------------

ProfileRepository::ProfileRepository(EncryptedSecretStore& store) : _store(store) {}

// Pending callbacks hold `_alive` weakly and ask whether it has expired, which happens when this
// object's own reference goes. Keeping a strong copy of it elsewhere would let a callback run
// against a destroyed repository.
ProfileRepository::~ProfileRepository() {
    *_alive = false;
}

// Loads and checks everything on the first call and returns the held state afterwards. `_state` is
// set only at the end, so a failed load leaves it empty and the next call tries again. The
// reference is good until the next commit replaces the state; take a copy of `_state` to keep it
// longer.
const ProfileRepository::State& ProfileRepository::state() {
    if (_state)
        return *_state;

    const Stored schema = _store.readMetadataField("schema");
    // The two large entries are read where the vault holds them, not copied.
    const std::shared_ptr<const Stored> sharedEntries = _store.readMetadataShared("profiles");
    const Stored& entries = sharedEntries ? *sharedEntries : nullValue();
    // The vault counts as fresh only if schema and profiles are both absent and no owner has
    // written any metadata. The cheap tests come first, so an ordinary start never copies the
    // whole metadata.
    const bool fresh = schema.is_null() && entries.is_null() && [this] {
        // Only on this rare path is the whole metadata looked at (a copy).
        const Stored all = _store.metadata();
        return all.is_null() || (all.is_object() && all.empty());
    }();
    if (fresh) {
        // A fresh vault: write the empty state once.
        publishState(std::make_shared<const State>(), {}, {}, nullptr);
        // publishState has set `_state` by now. Had the write failed, it would have thrown and
        // `_state` would still be empty.
        return *_state;
    }
    // Metadata of other owners without ours is not a fresh vault: starting empty here would
    // orphan every stored document.
    if (!schema.is_number_integer() || schema.get<std::int64_t>() != 1)
        unsupportedSchema();

    // Filled in aside, so that none of the checks below can leave a half-read state in use.
    auto next = std::make_shared<State>();
    next->version = requiredInteger(_store.readMetadataField("version"));
    next->sequence = requiredInteger(_store.readMetadataField("sequence"));
    // The two values are wrapped in an object so that optionalTextField can judge them: null
    // becomes "none", text is taken, and anything else is an unsupported schema.
    const Stored selection = Stored{{"selected", _store.readMetadataField("selected")},
                                    {"active", _store.readMetadataField("active")}};
    next->selected = optionalTextField(selection, "selected");
    next->active = optionalTextField(selection, "active");
    // Absent preferences start as an empty object; any other value that is not an object stops the
    // load.
    Stored preferences = _store.readMetadataField("preferences");
    if (preferences.is_null())
        preferences = Stored::object();
    if (!preferences.is_object())
        unsupportedSchema();
    next->preferences = std::move(preferences);
    const std::shared_ptr<const Stored> sharedRefs = _store.readMetadataShared("refs");
    const Stored& refs = sharedRefs ? *sharedRefs : nullValue();
    if (!refs.is_object())
        unsupportedSchema();
    auto loadedRefs = std::make_shared<State::Refs>();
    for (auto it = refs.begin(); it != refs.end(); ++it) {
        if (!it.value().is_string())
            unsupportedSchema();
        loadedRefs->emplace(it.key(), it.value().get<std::string>());
    }
    next->refs = std::move(loadedRefs);
    if (!entries.is_array())
        unsupportedSchema();

    std::vector<ProfileRecord> profiles;
    profiles.reserve(entries.size());
    for (const Stored& entry : entries) {
        if (!entry.is_object())
            unsupportedSchema();
        ProfileRecord p;
        p.id = requiredText(entry, "id");
        p.identity = requiredText(entry, "identity");
        p.secret = requiredText(entry, "secret");
        // `value` gives null for a missing key, which requiredInteger refuses, so an entry without
        // a revision number stops the load. In the line for hasCustomTitle the same null simply
        // compares unequal to true and means "no".
        p.revision = requiredInteger(entry.value("revision", Stored()));
        p.source = optionalTextField(entry, "source");
        p.hasCustomTitle = entry.value("hasCustomTitle", Stored()) == Stored(true);
        // Only an explicit false marks a share-link profile; older entries lack the key.
        p.isFullJson = entry.value("isFullJson", Stored()) != Stored(false);
        const auto localTitle = optionalTextField(entry, "localTitle");
        // The plain title is required only when it is used. With hasCustomTitle true and a
        // localTitle present, "title" is not looked at; with a null localTitle the load falls back
        // to "title", which must then be text.
        p.title = p.hasCustomTitle && localTitle ? *localTitle : requiredText(entry, "title");

        // Each record must point at a secret the vault really holds. One dangling reference stops
        // the whole load rather than showing a server whose document cannot be read.
        if (!_store.contains(q(p.secret)))
            throw StateError("Incomplete repository transaction");

        // List fields missing from an entry are derived from the current document.
        const bool complete = entry.contains("isGroup") && entry.contains("description") &&
                              entry.contains("protocol") && entry.contains("network") &&
                              entry.contains("security");
        std::optional<ServerPresentation> derived;
        // `derived` is filled when at least one of the five keys is missing, and each use of it
        // below is behind a test for a missing key, so it is never dereferenced empty. A key added
        // to the fallbacks below must be added to `complete` as well. A key that is present with a
        // null keeps the null and is not derived.
        if (!complete) {
            derived = ServerPresentation::fromDocument(_store.readUtf8(q(p.secret)).value_or(""));
        }
        p.isGroup = entry.contains("isGroup") ? entry["isGroup"] == Stored(true) : derived->isGroup;
        p.description = entry.contains("description") ? optionalTextField(entry, "description")
                                                      : derived->serverDescription;
        p.protocol =
            entry.contains("protocol") ? optionalTextField(entry, "protocol") : derived->protocol;
        p.network =
            entry.contains("network") ? optionalTextField(entry, "network") : derived->network;
        p.security =
            entry.contains("security") ? optionalTextField(entry, "security") : derived->security;
        profiles.push_back(std::move(p));
    }

    if (next->selected) {
        const ProfileRecord* selected = findIn(profiles, *next->selected);
        // A selected entry that is a group heading is quietly deselected, in memory only until the
        // next frame is written. A selection naming no profile at all is an error, because
        // removing a profile clears its selection in the same frame.
        if (selected && selected->isGroup)
            next->selected.reset();
        else if (!selected)
            throw StateError("Invalid persisted selection");
    }
    // Checked against the revisions and not the profile list, since the active revision may be an
    // older one: "profile-7:2" is valid while the profile itself stands at revision 3, as long as
    // its reference is still there.
    if (next->active && !next->refs->contains(*next->active))
        throw StateError("Invalid persisted selection");

    next->profiles = std::make_shared<const std::vector<ProfileRecord>>(std::move(profiles));
    _state = std::move(next);
    // The frame's two large entries arrived as trees; only the next frame reads them again, so
    // the vault holds them as text from now on (made on a worker, nothing written).
    auto compacting = _store.compactEntriesAsync({"profiles", "refs"});
    return *_state;
}

// Also loads the state when needed. Methods that call this first may use `*_state` directly
// afterwards; without the call the pointer can still be null.
void ProfileRepository::checkVersion(std::int64_t expectedVersion) {
    if (state().version != expectedVersion)
        throw StateError("Stale repository version");
}

// The synchronous way to disk. The state's entries are laid over after `metadataPatch`, so a patch
// cannot override keys such as "version" or "profiles". A patch that is null or not an object
// counts as empty. If the store throws, `_state` keeps the old value.
void ProfileRepository::publishState(std::shared_ptr<const State> next,
                                     const std::map<std::string, std::string>& secretWrites,
                                     const std::set<std::string>& secretRemovals,
                                     const Stored* metadataPatch) {
    // Every state key is written below; other owners' entries are carried over untouched.
    Stored patch = metadataPatch && metadataPatch->is_object() ? *metadataPatch : Stored::object();
    QMap<QString, QByteArray> writes;
    for (const auto& [reference, text] : secretWrites) {
        writes.insert(q(reference), QByteArray::fromStdString(text));
    }
    QSet<QString> removals;
    for (const auto& reference : secretRemovals)
        removals.insert(q(reference));
    _store.publishPatchUtf8(writes, removals, std::move(patch), stateEntries(*next));
    // Only a committed frame changes memory.
    _state = std::move(next);
}

// Shares the profile list with the state instead of copying it. Later commits put a new list into
// the state and leave this one alone, so a snapshot never changes under its holder.
ProfileSnapshot ProfileRepository::snapshotOf(const State& s) const {
    return ProfileSnapshot{s.version, s.profiles, s.selected, s.active};
}

ProfileSnapshot ProfileRepository::snapshot() {
    return snapshotOf(state());
}

bool ProfileRepository::containsRevision(const std::string& revisionId) {
    return state().refs->contains(revisionId);
}

// Looks up in two steps: revision id to secret reference, then reference to text. An id nobody
// wrote gives "Unknown revision"; a known id whose text the vault lacks gives "Profile secret
// unavailable".
std::string ProfileRepository::readRevision(const std::string& revisionId) {
    const auto& refs = *state().refs;
    auto found = refs.find(revisionId);
    if (found == refs.end())
        throw StateError("Unknown revision");
    auto document = _store.readUtf8(q(found->second));
    if (!document)
        throw StateError("Profile secret unavailable");
    return std::move(*document);
}

namespace {

// (source, identity) of a draft or a profile, viewing the owner's strings: indexing thousands of
// servers copies none of them. Valid while the drafts and profiles it was made from live.
struct DraftKey {
    // Keeps "no source" apart from a source that is the empty string. Both have an empty view
    // below, so without this flag the two would compare equal and a draft of one could update a
    // profile of the other.
    bool hasSource = false;
    std::string_view source;
    std::string_view identity;

    DraftKey(const std::optional<std::string>& s, const std::string& i)
        : hasSource(s.has_value()),
          source(s ? std::string_view(*s) : std::string_view()),
          identity(i) {}
    bool operator<(const DraftKey& other) const {
        return std::tie(hasSource, source, identity) <
               std::tie(other.hasSource, other.source, other.identity);
    }
};

}  // namespace

// What one commit changes, worked out against `current` without touching the vault.
struct ProfileRepository::PreparedCommit {
    std::shared_ptr<const State> next;  // null when nothing changes
    std::map<std::string, std::string> writes;
    std::optional<Stored> patch;
};

// The variant for the store's own thread: it compares with and looks up the committed secrets
// directly. prepareCommitWith takes both lookups as functions, so that commitAsync can run the
// same logic on a worker without touching the store.
ProfileRepository::PreparedCommit ProfileRepository::prepareCommit(
    const State& current, const std::vector<ProfileDraft>& drafts, bool partialConsent,
    int rejectedCount, const SecretWrites& secretWrites, const MetadataBuilder& buildMetadata) {
    return prepareCommitWith(
        current, drafts, partialConsent, rejectedCount, secretWrites, buildMetadata,
        [this](std::size_t, const ProfileRecord& profile, std::string_view text) {
            return _store.secretEquals(q(profile.secret), text);
        },
        [this](const std::string& reference) { return _store.contains(q(reference)); });
}

// Sorts each draft into one of three cases: a new or changed document becomes a new revision with
// a new secret, a changed title or format flag alters only the record, and anything else leaves
// the server as it is. The metadata patch and extra secrets are then added and the next state is
// built. `current` is never modified, so an exception at any point leaves nothing to undo.
ProfileRepository::PreparedCommit ProfileRepository::prepareCommitWith(
    const State& current, const std::vector<ProfileDraft>& drafts, bool partialConsent,
    int rejectedCount, const SecretWrites& secretWrites, const MetadataBuilder& buildMetadata,
    const SameDocument& sameDocument, const std::function<bool(const std::string&)>& secretExists) {
    // A negative count is refused even with consent. With 3 rejected entries the import goes on
    // only if the caller passes consent; with 0 consent does not matter.
    if (rejectedCount < 0 || (rejectedCount > 0 && !partialConsent))
        throw StateError("Partial import requires explicit consent");

    // `insert` reports false for the second draft with the same source and identity, which refuses
    // the whole import. The later steps rely on this uniqueness. The title is trimmed only for
    // this test; the record keeps it as the draft gave it.
    std::set<DraftKey> seen;
    for (const auto& d : drafts) {
        if (d.identity.empty() || d.document.empty() || trimmed(d.title).empty() ||
            !seen.insert(DraftKey(d.source, d.identity)).second) {
            throw ArgumentError("Invalid or duplicated draft");
        }
    }

    // The list is copied only when a draft changes it: a refresh that finds its servers as they
    // were shares the committed list. Only the drafts' own sources are indexed.
    std::shared_ptr<const std::vector<ProfileRecord>> shared = current.profiles;
    std::vector<ProfileRecord> copy;
    bool copied = false;
    // Call this only where a record really changes: the first call copies the list. It also makes
    // pointers taken from the shared list stale as a view of the result, so `record` is not used
    // after it.
    const auto writable = [&]() -> std::vector<ProfileRecord>& {
        if (!copied) {
            // Room for every draft at once, so that adding servers never doubles the list's
            // capacity; what is left over is handed back below.
            copy.reserve(shared->size() + drafts.size());
            copy = *shared;
            copied = true;
        }
        return copy;
    };
    const auto list = [&]() -> const std::vector<ProfileRecord>& {
        return copied ? copy : *shared;
    };
    std::set<std::optional<std::string>> sources;
    for (const auto& d : drafts)
        sources.insert(d.source);
    // The keys view strings of the committed list, which `shared` keeps alive, or of the drafts.
    // They do not view `copy`, so overwriting or moving records there cannot spoil the index.
    std::map<DraftKey, std::size_t> index;
    for (std::size_t i = 0; i < shared->size(); ++i) {
        const ProfileRecord& p = (*shared)[i];
        if (sources.contains(p.source))
            index.emplace(DraftKey(p.source, p.identity), i);
    }
    std::map<std::string, std::string> writes;
    std::map<std::string, std::string> newRefs;
    std::int64_t sequence = current.sequence;
    bool changed = false;

    for (const auto& d : drafts) {
        const DraftKey key(d.source, d.identity);
        auto found = index.find(key);
        const ProfileRecord* record = found == index.end() ? nullptr : &list()[found->second];
        // A title the user chose survives a refresh; otherwise the draft's title wins. It is
        // copied, not referenced, because the record it comes from may be overwritten below.
        const std::string title = record && record->hasCustomTitle ? record->title : d.title;

        // Since drafts are unique, a found position is one in the committed list and never a
        // record appended by this loop. The worker's `sameDocument` depends on that, as it uses
        // the position to index documents fetched for the committed list.
        if (!record || !sameDocument(found->second, *record, d.document)) {
            ProfileRecord next;
            // A new server takes two numbers: with the sequence at 6 it becomes "profile-7" with
            // "secret-8" at revision 1. A changed server keeps its id and takes one: from revision
            // 3 it goes to revision 4 with "secret-7". A fresh reference each time fits the
            // store's rule that a secret is written once, and the older revision stays readable
            // for a rollback.
            next.id = record ? record->id : "profile-" + std::to_string(++sequence);
            next.secret = "secret-" + std::to_string(++sequence);
            next.revision = record ? record->revision + 1 : 1;
            const auto presentation = ServerPresentation::fromDocument(d.document);
            next.isGroup = presentation.isGroup;
            next.description = presentation.serverDescription;
            next.protocol = presentation.protocol;
            next.network = presentation.network;
            next.security = presentation.security;
            next.isFullJson = d.isFullJson;
            next.hasCustomTitle = record && record->hasCustomTitle;
            next.source = d.source;
            next.identity = d.identity;
            next.title = title;
            writes.emplace(next.secret, d.document);
            newRefs.emplace(next.revisionId(), next.secret);
            if (record) {
                // Replaced in place, so an updated server keeps its position in the list; new ones
                // go to the end in draft order.
                writable()[found->second] = std::move(next);
            } else {
                // The size is read before the push, which makes it the position the new record is
                // about to take.
                index.emplace(key, list().size());
                writable().push_back(std::move(next));
            }
        } else if (record->title != title || record->isFullJson != d.isFullJson) {
            // The document is the same, so no secret and no revision are made. `changed` has to
            // record the edit, because `writes` stays empty and the commit would otherwise look
            // like nothing to do.
            ProfileRecord& target = writable()[found->second];
            target.title = title;
            target.isFullJson = d.isFullJson;
            changed = true;
        }
    }
    // Spare room of up to a sixteenth is left alone: with 1600 records, a capacity of 1700 stays
    // and 1701 is cut back.
    if (copied && copy.capacity() > copy.size() + copy.size() / 16)
        copy.shrink_to_fit();
    const std::vector<ProfileRecord>& profiles = list();

    PreparedCommit prepared;
    if (buildMetadata) {
        // The builder sees the list as it will be after the commit. A null result means no patch;
        // any other result makes the commit go ahead even if no draft changed anything.
        prepared.patch = buildMetadata(profiles);
        if (prepared.patch->is_null())
            prepared.patch.reset();
    }
    for (const auto& [reference, text] : secretWrites) {
        // An extra secret may not be unnamed, reuse a reference just made for a draft, or name one
        // the vault already holds. This is checked before anything is merged, so a refused batch
        // leaves no trace.
        if (reference.empty() || writes.contains(reference) || secretExists(reference))
            throw StateError("Invalid extra secret");
    }
    // `next` stays null, which tells the caller that the version need not rise.
    if (writes.empty() && secretWrites.empty() && !prepared.patch && !changed)
        return prepared;
    for (const auto& [reference, text] : secretWrites)
        writes.emplace(reference, text);

    auto next = std::make_shared<State>(current);
    // The revision map grows with each revision ever written, so it is copied only when there is
    // something to add. Old entries stay, which keeps earlier revisions available.
    if (!newRefs.empty()) {
        auto refs = std::make_shared<State::Refs>(*current.refs);
        refs->insert(newRefs.begin(), newRefs.end());
        next->refs = std::move(refs);
    }
    next->sequence = sequence;
    next->version = current.version + 1;
    // A refresh may turn the selected server into a group heading, which cannot be selected. This
    // must come before `copy` is moved into the next state, because `profiles` may refer to
    // `copy`.
    if (next->selected) {
        const ProfileRecord* selected = findIn(profiles, *next->selected);
        if (selected && selected->isGroup)
            next->selected.reset();
    }
    if (copied)
        next->profiles = std::make_shared<const std::vector<ProfileRecord>>(std::move(copy));
    prepared.next = std::move(next);
    prepared.writes = std::move(writes);
    return prepared;
}

// Unlike readRevision, an unknown revision gives nullopt instead of an exception, and the text is
// shared with the vault rather than copied.
std::optional<QByteArray> ProfileRepository::readRevisionShared(const std::string& revisionId) {
    const auto& refs = *state().refs;
    auto found = refs.find(revisionId);
    if (found == refs.end())
        return std::nullopt;
    return _store.readShared(q(found->second));
}

// Runs from check to commit without giving up the thread, so no other change can slip in between.
// When nothing differs, the current snapshot is returned with the same version and no frame is
// written.
ProfileSnapshot ProfileRepository::commit(const std::vector<ProfileDraft>& drafts,
                                          std::int64_t expectedVersion, bool partialConsent,
                                          int rejectedCount, const SecretWrites& secretWrites,
                                          const MetadataBuilder& buildMetadata) {
    checkVersion(expectedVersion);
    PreparedCommit prepared =
        prepareCommit(*_state, drafts, partialConsent, rejectedCount, secretWrites, buildMetadata);
    if (!prepared.next)
        return snapshotOf(*_state);
    publishState(prepared.next, prepared.writes, {}, prepared.patch ? &*prepared.patch : nullptr);
    return snapshotOf(*prepared.next);
}

namespace {

// Thrown through the publish when the commit it was handed was prepared on a state that is no
// longer current: the commit is prepared again.
struct PreparedOnOldState {};

// Holds a commit's drafts and frees them on a worker when it goes: thousands of documents take a
// while to free.
struct DraftsFreedOnWorker {
    std::shared_ptr<const std::vector<ProfileDraft>> drafts;
    ~DraftsFreedOnWorker() {
        // Other holders, such as a running job, may still share the drafts; whoever lets go last
        // frees them. The reset comes before the request to release memory, so that whatever this
        // job frees is already free by then.
        if (drafts)
            QThreadPool::globalInstance()->start([held = std::move(drafts)]() mutable {
                held.reset();
                releaseFreedMemorySoon();
            });
    }
};

// Rounds prepared on a worker before the commit is built inside the publish, on the caller's
// thread, where nothing can commit in between: a commit that keeps losing to other changes
// still ends.
constexpr int kWorkerRounds = 4;

}  // namespace

// The expected version is checked once, at the start. Later changes by others do not fail the
// commit: it is prepared again on the new state, in rounds 0 to 3 on a worker and from round 4
// inside the publish. The result is nullopt when the commit is no longer wanted or the repository
// is gone, and an exception when a server it updates was removed.
QCoro::Task<std::optional<ProfileSnapshot>> ProfileRepository::commitAsync(
    std::vector<ProfileDraft> drafts, std::int64_t expectedVersion, MetadataCapture captureMetadata,
    std::function<bool()> stillWanted) {
    checkVersion(expectedVersion);
    const std::shared_ptr<const State> first = _state;
    DraftsFreedOnWorker held{std::make_shared<const std::vector<ProfileDraft>>(std::move(drafts))};
    const std::shared_ptr<const std::vector<ProfileDraft>>& shared = held.drafts;
    std::set<std::optional<std::string>> sources;
    for (const auto& d : *shared)
        sources.insert(d.source);
    // The servers this commit updates, as they were when the caller read the repository; worked
    // out with the first preparation.
    std::shared_ptr<const std::set<std::string>> updated;
    // A shared slot that links two callbacks: the build step puts the new state in, the commit
    // step takes it from there. A rebuild overwrites it, so what becomes current is the state of
    // the last build, the one that reached the disk.
    auto built = std::make_shared<std::shared_ptr<const State>>();
    std::weak_ptr<bool> alive = _alive;
    auto wanted = [alive, stillWanted = std::move(stillWanted)] {
        return !alive.expired() && (!stillWanted || stillWanted());
    };
    auto committed = [this, alive, built] {
        if (!alive.expired())
            _state = *built;
    };
    // A change committed first is kept, unless it removed a server this one would write back.
    const auto checkNotRemoved = [&](const State& current) {
        // Only drafts that matched an existing server matter here. If such a server, say
        // "profile-7", was deleted meanwhile, its draft would find no match and come back as a
        // brand-new profile; the exception prevents that.
        if (!updated || updated->empty())
            return;
        std::unordered_set<std::string_view> ids;
        ids.reserve(current.profiles->size());
        for (const auto& p : *current.profiles)
            ids.insert(p.id);
        for (const auto& id : *updated) {
            if (!ids.contains(id))
                throw StateError("Stale repository version");
        }
    };
    // With nothing to change, `next` becomes a copy of the current state under the same version,
    // so the publish still has a state to write. That frame is cheap to make, since the copy
    // shares the cached texts.
    const auto toBatch = [](PreparedCommit prepared, const State& current) {
        std::shared_ptr<const State> next =
            prepared.next ? prepared.next : std::make_shared<const State>(current);
        EncryptedSecretStore::SecretBatch batch;
        for (auto& [reference, text] : prepared.writes)
            batch.writes.insert(q(reference), QByteArray::fromStdString(text));
        if (prepared.patch && prepared.patch->is_object())
            batch.patch = std::move(*prepared.patch);
        // The profile entries are written from the immutable next state on the worker.
        batch.workerPatch = [next] { return stateEntries(*next); };
        return std::make_pair(std::move(next), std::move(batch));
    };

    for (int round = 0;; ++round) {
        std::function<EncryptedSecretStore::SecretBatch()> build;
        if (round < kWorkerRounds) {
            // The state, the store's generation and the secret reader are taken on this thread
            // without a suspension in between, so they describe one moment. The worker's result is
            // valid for exactly that moment, which the build step checks later.
            const std::shared_ptr<const State> base = _state;
            if (base != first)
                checkNotRemoved(*base);
            const std::int64_t generation = _store.generation();
            MetadataBuilder builder = captureMetadata ? captureMetadata() : nullptr;
            // The committed secrets as they are now, looked up on the worker: thousands of
            // lookups would hold this thread for milliseconds.
            EncryptedSecretStore::SharedSecretReader secrets = _store.sharedReader();
            struct Prepared {
                std::shared_ptr<const State> next;
                EncryptedSecretStore::SecretBatch batch;
                std::shared_ptr<const std::set<std::string>> updated;
                std::exception_ptr error;
            };
            const bool findUpdated = !updated;
            // The result stays where the worker built it: copying it out of the future would copy
            // the whole metadata patch on this thread.
            auto result = std::make_shared<Prepared>();
            // The job captures values only and no `this`, because the repository may be destroyed
            // while it runs. The metadata builder runs in here too, so what captureMetadata
            // returns must hold its own data and not refer to live state of this thread.
            auto job = [base, shared, builder = std::move(builder), secrets = std::move(secrets),
                        sources, findUpdated, toBatch, result] {
                Prepared& out = *result;
                try {
                    // The committed documents of the drafts' sources, shared with the vault.
                    std::vector<std::optional<QByteArray>> documents(base->profiles->size());
                    // The slots line up with the positions in the base list. Servers of other
                    // sources keep an empty slot: no draft can match them, so their secrets are
                    // not looked up.
                    for (std::size_t i = 0; i < base->profiles->size(); ++i) {
                        const ProfileRecord& p = (*base->profiles)[i];
                        if (sources.contains(p.source))
                            documents[i] = secrets(q(p.secret));
                    }
                    // Done in the first round only. Later rounds start from states in which a
                    // server may already be missing, and that loss is just what this first set is
                    // there to reveal.
                    if (findUpdated) {
                        auto ids = std::make_shared<std::set<std::string>>();
                        std::set<std::optional<std::string>> draftSources;
                        for (const auto& d : *shared)
                            draftSources.insert(d.source);
                        std::map<DraftKey, const std::string*> byKey;
                        for (const auto& p : *base->profiles) {
                            if (draftSources.contains(p.source))
                                byKey.emplace(DraftKey(p.source, p.identity), &p.id);
                        }
                        for (const auto& d : *shared) {
                            auto found = byKey.find(DraftKey(d.source, d.identity));
                            if (found != byKey.end())
                                ids->insert(*found->second);
                        }
                        out.updated = std::move(ids);
                    }
                    PreparedCommit prepared = prepareCommitWith(
                        *base, *shared, false, 0, {}, builder,
                        [&](std::size_t index, const ProfileRecord&, std::string_view text) {
                            // A document that could not be found counts as different, so the draft
                            // is written as a new revision.
                            if (index >= documents.size() || !documents[index])
                                return false;
                            const QByteArray& document = *documents[index];
                            return std::string_view(document.constData(),
                                                    std::size_t(document.size())) == text;
                        },
                        [](const std::string&) { return false; });
                    auto [next, batch] = toBatch(std::move(prepared), *base);
                    out.next = std::move(next);
                    out.batch = std::move(batch);
                } catch (...) {
                    // Carried back in the result and thrown again on the calling thread, after the
                    // check that the repository still exists.
                    out.error = std::current_exception();
                }
            };
            QFuture<void> future = QtConcurrent::run(std::move(job));
            // The repository may be destroyed during this wait. Nothing after it may touch a
            // member before `alive` has been checked.
            co_await std::move(future);
            if (alive.expired())
                co_return std::nullopt;
            if (result->updated)
                updated = std::move(result->updated);
            if (result->error)
                std::rethrow_exception(result->error);
            // On this thread only the compare-and-swap: the publish takes the prepared commit
            // when neither the profiles nor the vault changed since it was read.
            build = [this, base, generation, result, built] {
                // The generation catches frames of other owners, which leave `_state` alone but
                // may have changed metadata the patch was built from. An empty `next` means that
                // this result was already handed out once and lost to a synchronous publish. In
                // each case the exception ends this publish and the loop starts another round.
                if (_state != base || _store.generation() != generation || !result->next)
                    throw PreparedOnOldState{};
                *built = std::move(result->next);
                return std::move(result->batch);
            };
        } else {
            // Prepares at the publish's own turn against the state of that moment, so there is
            // nothing to compare. The captures by reference hold because this coroutine stays
            // suspended, with its locals alive, until the publish is done.
            build = [this, shared, built, &captureMetadata, &checkNotRemoved, &toBatch] {
                const State& current = state();
                checkNotRemoved(current);
                MetadataBuilder builder = captureMetadata ? captureMetadata() : nullptr;
                auto [next, batch] =
                    toBatch(prepareCommit(current, *shared, false, 0, {}, builder), current);
                *built = std::move(next);
                return std::move(batch);
            };
        }
        bool done = false;
        try {
            // `wanted` and `committed` are passed as copies because a further round needs them
            // again; `build` belongs to this round and is moved.
            auto publish = _store.publishAsync(std::move(build), wanted, committed);
            done = co_await std::move(publish);
        } catch (const PreparedOnOldState&) {
            continue;
        }
        if (!done || alive.expired())
            co_return std::nullopt;
        // Describes the state this commit wrote and not whatever `_state` holds by now.
        co_return snapshotOf(**built);
    }
}

namespace {

// The state without the doomed profiles, and the secrets that go with them.
std::pair<std::shared_ptr<const ProfileRepository::State>, std::set<std::string>> withoutProfiles(
    const ProfileRepository::State& current,
    const std::function<bool(const ProfileRecord&)>& doomed) {
    using State = ProfileRepository::State;
    std::vector<ProfileRecord> kept;
    // The transparent comparator lets `contains` take the string view that profileOf returns,
    // without making a string for each revision.
    std::set<std::string, std::less<>> gone;
    for (const auto& p : *current.profiles) {
        if (doomed(p))
            gone.insert(p.id);
        else
            kept.push_back(p);
    }
    // The copy keeps the sequence, so the number of a removed profile is not given out again to a
    // later server.
    auto next = std::make_shared<State>(current);
    std::set<std::string> removals;
    auto refs = std::make_shared<State::Refs>(*current.refs);
    for (auto it = refs->begin(); it != refs->end();) {
        // Drops each revision of a removed profile and not just the current one. Comparing the
        // whole id part matters: removing "profile-7" takes "profile-7:1" and "profile-7:3" but
        // leaves "profile-70:1".
        if (gone.contains(profileOf(it->first))) {
            removals.insert(it->second);
            it = refs->erase(it);
        } else {
            ++it;
        }
    }
    next->refs = std::move(refs);
    if (next->selected && gone.contains(*next->selected))
        next->selected.reset();
    if (next->active && gone.contains(profileOf(*next->active)))
        next->active.reset();
    // Rises even when no profile matched, so a removal that only deletes extra secrets or patches
    // metadata still outdates the versions callers hold.
    next->version = current.version + 1;
    next->profiles = std::make_shared<const std::vector<ProfileRecord>>(std::move(kept));
    return {std::move(next), std::move(removals)};
}

// The state with one profile renamed; "Invalid profile rename" for a missing profile or a title
// that is empty or longer than 200 characters.
std::shared_ptr<const ProfileRepository::State> withTitle(const ProfileRepository::State& current,
                                                          const std::string& profileId,
                                                          const std::string& title) {
    const QString text = q(title);
    const std::string clean = text.trimmed().toStdString();
    const ProfileRecord* record = findIn(*current.profiles, profileId);
    // The length is counted in Unicode code points, so an emoji outside the basic plane counts as
    // one although QString stores two units. The untrimmed text is measured: 199 letters and two
    // trailing spaces make 201 and are refused.
    if (!record || clean.empty() || text.toUcs4().size() > 200)
        throw ArgumentError("Invalid profile rename");
    std::vector<ProfileRecord> profiles = *current.profiles;
    for (auto& p : profiles) {
        if (p.id == profileId) {
            p.title = clean;
            // From now on commits keep this title and ignore the one a draft brings.
            p.hasCustomTitle = true;
        }
    }
    auto next = std::make_shared<ProfileRepository::State>(current);
    next->version = current.version + 1;
    next->profiles = std::make_shared<const std::vector<ProfileRecord>>(std::move(profiles));
    return next;
}

}  // namespace

// Callers compare the expected version first, then make their own checks.
ProfileSnapshot ProfileRepository::removeProfiles(
    const std::function<bool(const ProfileRecord&)>& doomed,
    const std::set<std::string>& extraRemovals, const Stored* metadataPatch) {
    // Uses `_state` without loading it, which relies on the caller having run checkVersion.
    auto [next, removals] = withoutProfiles(*_state, doomed);
    // The extra references go in the same frame as the profiles, so neither can be removed without
    // the other.
    removals.insert(extraRemovals.begin(), extraRemovals.end());
    publishState(next, {}, removals, metadataPatch);
    return snapshotOf(*next);
}

// Shared path for changes that bring no new secrets. `change` runs at the publish's turn, and
// again after a synchronous commit got in first, so it must work only from the state it is given.
// An exception from it ends the publish with nothing written.
QCoro::Task<std::optional<ProfileSnapshot>> ProfileRepository::publishChangeAsync(
    std::function<PreparedChange(const State&)> change) {
    std::weak_ptr<bool> alive = _alive;
    auto built = std::make_shared<std::shared_ptr<const State>>();
    auto build = [this, change = std::move(change), built] {
        PreparedChange prepared = change(state());
        EncryptedSecretStore::SecretBatch batch;
        for (const auto& reference : prepared.removals)
            batch.removals.insert(q(reference));
        // The profile entries are written from the immutable next state on the worker.
        batch.workerPatch = [next = prepared.next] { return stateEntries(*next); };
        *built = std::move(prepared.next);
        return batch;
    };
    auto committed = [this, alive, built] {
        if (!alive.expired())
            _state = *built;
    };
    auto wanted = [alive] { return !alive.expired(); };
    auto publish = _store.publishAsync(std::move(build), std::move(wanted), std::move(committed));
    const bool done = co_await std::move(publish);
    if (!done || alive.expired())
        co_return std::nullopt;
    co_return snapshotOf(**built);
}

QCoro::Task<std::optional<ProfileSnapshot>> ProfileRepository::renameAsync(
    std::int64_t expectedVersion, std::string profileId, std::string title) {
    checkVersion(expectedVersion);
    withTitle(*_state, profileId, title);  // the title is checked at once
    auto change = [profileId, title](const State& current) {
        // Another change committed first: the rename is laid over it, unless it removed the
        // profile.
        if (!findIn(*current.profiles, profileId))
            throw StateError("Stale repository version");
        return PreparedChange{withTitle(current, profileId, title), {}};
    };
    auto publishing = publishChangeAsync(std::move(change));
    co_return co_await std::move(publishing);
}

QCoro::Task<std::optional<ProfileSnapshot>> ProfileRepository::deleteProfileAsync(
    std::int64_t expectedVersion, std::string profileId) {
    checkVersion(expectedVersion);
    if (!findIn(*_state->profiles, profileId))
        throw StateError("Unknown profile");
    auto change = [profileId](const State& current) {
        // The profile existed when the call was made, so its absence now means another change
        // removed it first. That is reported as a stale version and not as an unknown profile.
        if (!findIn(*current.profiles, profileId))
            throw StateError("Stale repository version");
        auto [next, removals] =
            withoutProfiles(current, [&](const ProfileRecord& p) { return p.id == profileId; });
        return PreparedChange{std::move(next), std::move(removals)};
    };
    auto publishing = publishChangeAsync(std::move(change));
    co_return co_await std::move(publishing);
}

QCoro::Task<std::optional<ProfileSnapshot>> ProfileRepository::rollbackAsync(
    std::int64_t expectedVersion, std::string profileId, std::string revisionId) {
    // A rollback is an ordinary commit of an old document, so it moves forward: a profile at
    // revision 4 taken back to the text of revision 2 gets revision 5. If the text equals the
    // current one, no new revision is made.
    std::vector<ProfileDraft> drafts{rollbackDraft(expectedVersion, profileId, revisionId)};
    // g++ 12 mishandles temporaries inside a co_await expression: name the task first.
    auto committing = commitAsync(std::move(drafts), expectedVersion, nullptr, nullptr);
    co_return co_await std::move(committing);
}

ProfileSnapshot ProfileRepository::deleteProfile(std::int64_t expectedVersion,
                                                 const std::string& profileId) {
    checkVersion(expectedVersion);
    if (!findIn(*_state->profiles, profileId))
        throw StateError("Unknown profile");
    return removeProfiles([&](const ProfileRecord& p) { return p.id == profileId; }, {}, nullptr);
}

ProfileSnapshot ProfileRepository::deleteSource(std::int64_t expectedVersion,
                                                const std::set<std::string>& secretRemovals,
                                                const Stored& metadataPatch,
                                                const std::string& sourceId) {
    checkVersion(expectedVersion);
    // `source` is optional and compared with a plain string, so profiles without a source never
    // match, whatever the id.
    return removeProfiles([&](const ProfileRecord& p) { return p.source == sourceId; },
                          secretRemovals, &metadataPatch);
}

ProfileSnapshot ProfileRepository::rename(std::int64_t expectedVersion,
                                          const std::string& profileId, const std::string& title) {
    checkVersion(expectedVersion);
    auto next = withTitle(*_state, profileId, title);
    publishState(next, {}, {}, nullptr);
    return snapshotOf(*next);
}

ProfileDraft ProfileRepository::rollbackDraft(std::int64_t expectedVersion,
                                              const std::string& profileId,
                                              const std::string& revisionId) {
    checkVersion(expectedVersion);
    // The colon belongs to the prefix: without it "profile-70:1" would pass as a revision of
    // "profile-7".
    if (!revisionId.starts_with(profileId + ":"))
        throw ArgumentError("Revision belongs to a different profile");
    const ProfileRecord* record = findIn(*_state->profiles, profileId);
    if (!record)
        throw StateError("Unknown profile");
    // Only the document comes from the old revision. Title, identity, format flag and source are
    // those of the current record; identity and source are what let the commit find the profile
    // again instead of adding a new one.
    return ProfileDraft{record->title, readRevision(revisionId), record->identity,
                        record->isFullJson, record->source};
}

ProfileSnapshot ProfileRepository::rollback(std::int64_t expectedVersion,
                                            const std::string& profileId,
                                            const std::string& revisionId) {
    return commit({rollbackDraft(expectedVersion, profileId, revisionId)}, expectedVersion);
}

QCoro::Task<bool> ProfileRepository::selectAsync(std::string profileId,
                                                 std::function<bool()> stillWanted) {
    state();
    // Makes the latest selection win. If a call with ticket 1 is still waiting when a call takes
    // ticket 2, the first finds its ticket outdated at its next check and ends with false.
    const std::uint64_t ticket = ++_selectionCounter;
    const ProfileRecord* record = findIn(*_state->profiles, profileId);
    if (!record)
        throw StateError("Unknown profile");
    if (record->isGroup)
        throw StateError("Group headings cannot be selected");

    std::weak_ptr<bool> alive = _alive;
    auto wanted = [this, alive, ticket, profileId, stillWanted = std::move(stillWanted)] {
        // `alive` has to be tested first, since the ticket and the state are members of an object
        // that may be gone.
        if (alive.expired() || ticket != _selectionCounter)
            return false;
        if (stillWanted && !stillWanted())
            return false;
        // The conditions checked at the call are asked again here, because other commits may have
        // come in between. A profile that is already selected, has been removed or has become a
        // group heading ends the publish with false and no frame.
        if (_state->selected == profileId)
            return false;
        const ProfileRecord* p = findIn(*_state->profiles, profileId);
        return p && !p->isGroup;
    };
    auto patch = [this, profileId] {
        // Names only the entries that change; the store carries the others over. The version is
        // computed when the frame is built, and a commit that gets in first causes a rebuild, so
        // it agrees with the one `committed` sets in memory.
        return Stored{{"selected", profileId}, {"version", _state->version + 1}};
    };
    auto committed = [this, alive, profileId] {
        if (alive.expired())
            return;
        auto next = std::make_shared<State>(*_state);
        next->selected = profileId;
        next->version += 1;
        _state = std::move(next);
    };
    co_return co_await _store.publishMetadataPatchAsync(std::move(patch), std::move(wanted),
                                                        std::move(committed));
}

QCoro::Task<bool> ProfileRepository::setActiveRevisionAsync(std::optional<std::string> revisionId,
                                                            std::function<bool()> stillWanted) {
    state();
    // Called for its exceptions only: an unknown revision, or one whose text the vault lacks, is
    // refused before anything is queued.
    if (revisionId)
        readRevision(*revisionId);
    if (_state->active == revisionId)
        co_return false;

    std::weak_ptr<bool> alive = _alive;
    auto wanted = [this, alive, revisionId, stillWanted = std::move(stillWanted)] {
        if (alive.expired() || (stillWanted && !stillWanted()))
            return false;
        if (_state->active == revisionId)
            return false;
        // Clearing the active revision is always possible; setting one needs its reference to
        // exist still, as its profile may have been deleted while this waited.
        return !revisionId || _state->refs->contains(*revisionId);
    };
    auto patch = [this, revisionId] {
        return Stored{{"active", optionalText(revisionId)}, {"version", _state->version + 1}};
    };
    auto committed = [this, alive, revisionId] {
        if (alive.expired())
            return;
        auto next = std::make_shared<State>(*_state);
        next->active = revisionId;
        next->version += 1;
        _state = std::move(next);
    };
    co_return co_await _store.publishMetadataPatchAsync(std::move(patch), std::move(wanted),
                                                        std::move(committed));
}

std::optional<Json> ProfileRepository::getSetting(const std::string& key) {
    const Stored& preferences = state().preferences;
    auto found = preferences.find(key);
    if (found == preferences.end())
        return std::nullopt;
    // A copy, so the caller can change it without touching the shared state.
    return Json(*found);
}

namespace {

void checkSettingKey(const std::string& key) {
    const auto& keys = ProfileRepository::preferenceKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        throw ArgumentError("Unknown setting");
}

void checkSetting(const std::string& key, const Json& value) {
    checkSettingKey(key);
    // The only setting whose value is checked here; the others take any JSON value their caller
    // passes.
    if (key == "windowsCloseBehavior" &&
        !(value == "ask" || value == "exit" || value == "minimize")) {
        throw ArgumentError("Unknown Windows close behavior");
    }
}

}  // namespace

void ProfileRepository::setSetting(const std::string& key, Json value) {
    const State& current = state();
    checkSetting(key, value);
    // `current` refers to the state that publishState replaces, so it must not be used after that
    // call. The same value set twice still writes a frame and raises the version.
    auto next = std::make_shared<State>(current);
    next->preferences[key] = Stored(std::move(value));
    next->version = current.version + 1;
    publishState(next, {}, {}, nullptr);
}

QCoro::Task<bool> ProfileRepository::setSettingAsync(std::string key, Json value) {
    state();
    checkSetting(key, value);
    // Counted per key: a second write of "language" makes a waiting first one end with false,
    // while a waiting write of "appearance" goes ahead.
    const std::uint64_t ticket = ++_settingTickets[key];
    std::weak_ptr<bool> alive = _alive;
    auto wanted = [this, alive, key, ticket] {
        return !alive.expired() && _settingTickets[key] == ticket;
    };
    auto update = [value = std::move(value)](const std::optional<Json>&) { return value; };
    auto publishing = publishSetting(std::move(key), std::move(update), std::move(wanted));
    co_return co_await std::move(publishing);
}

// Takes no ticket, unlike setSettingAsync: the new value depends on the old one, so dropping an
// earlier call would lose its change. Two updates that each append an item run one after the
// other, and the second sees the first one's item. `update` can run more than once for one call
// and should have no side effects.
QCoro::Task<bool> ProfileRepository::updateSettingAsync(
    std::string key, std::function<Json(const std::optional<Json>&)> update) {
    state();
    checkSettingKey(key);
    if (!update)
        throw ArgumentError("Setting update missing");
    std::weak_ptr<bool> alive = _alive;
    auto wanted = [alive] { return !alive.expired(); };
    auto publishing = publishSetting(std::move(key), std::move(update), std::move(wanted));
    co_return co_await std::move(publishing);
}

QCoro::Task<bool> ProfileRepository::publishSetting(
    std::string key, std::function<Json(const std::optional<Json>&)> update,
    std::function<bool()> stillWanted) {
    std::weak_ptr<bool> alive = _alive;
    auto built = std::make_shared<std::shared_ptr<const State>>();
    // Built at the write's turn, and again when another change commits first: always against
    // the committed state, so writes of other keys and other changes are kept.
    auto patch = [this, key, update = std::move(update), built] {
        const State& current = state();
        // Stays empty when the setting was never written, which lets `update` tell that apart from
        // a stored null.
        std::optional<Json> old;
        if (auto found = current.preferences.find(key); found != current.preferences.end())
            old = Json(*found);
        Json value = update(old);
        // The value exists only now, so it is checked here at build time. A refused value throws
        // out of the build and ends the publish without a frame.
        checkSetting(key, value);
        auto next = std::make_shared<State>(current);
        next->preferences[key] = Stored(std::move(value));
        next->version = current.version + 1;
        // The whole preferences object is written, since the store lays entries over at the top
        // level only. A patch holding just the one key would replace all the other preferences.
        Stored entries{{"preferences", next->preferences}, {"version", next->version}};
        *built = std::move(next);
        return entries;
    };
    auto committed = [this, alive, built] {
        if (!alive.expired())
            _state = *built;
    };
    auto publishing = _store.publishMetadataPatchAsync(std::move(patch), std::move(stillWanted),
                                                       std::move(committed));
    co_return co_await std::move(publishing);
}

}  // namespace pyxol
