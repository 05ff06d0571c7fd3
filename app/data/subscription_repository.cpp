/*
 * Keeps the subscription records as one array in the vault metadata and offers every read and
 * change of them. Reads go through list(), which decodes the array once per revision of the
 * vault's list and then hands out the same shared list. A change copies the records, alters its
 * own one and writes the whole array back. Edits of a record or its URL publish straight through
 * the store; imports, refreshes and removals, which also touch servers, hand their patch to the
 * profile repository. Calls that depend on the source compare sourceRevision, and some the secret
 * reference, with what the caller last saw before anything is written.
 */
#include "app/data/subscription_repository.h"

#include <QDateTime>
#include <QMap>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <map>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/base/errors.h"
#include "app/base/https_url.h"
#include "app/base/import_preview.h"
#include "app/base/subscription_metadata.h"
#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"

namespace pyxol {

namespace {

using Json = nlohmann::json;
// Vault metadata as stored: records keep their key order on disk.
using Stored = nlohmann::ordered_json;

// Keys that only exist per subscription and go with its URL.
const char* const kPerSourceKeys[] = {"sourceBindings", "sourceHistory", "providerApiCache"};

// The array is replaced as a whole, so the caller passes the complete list: a record left out here
// is gone from the vault, which is how removeSource works.
Stored recordsJson(const std::vector<SubscriptionRecord>& records) {
    Stored out = Stored::array();
    for (const auto& r : records)
        out.push_back(r.toJson());
    return out;
}

// At most 200 characters: counted as code points, so that an emoji counts once, not twice.
bool validTitle(const std::string& title, std::string& trimmed) {
    // `trimmed` is filled even when the title is refused. A title of spaces trims to nothing and
    // fails; 200 emoji of two UTF-16 units each are 400 units long but count as 200 and pass.
    const QString text = QString::fromStdString(title).trimmed();
    trimmed = text.toStdString();
    return !text.isEmpty() && QStringView(text).toUcs4().size() <= 200;
}

// Every draft carries the subscription's id as its source. The build functions below rely on that
// tag to pick this subscription's servers out of the full profile list.
std::vector<ProfileDraft> draftsFrom(const ImportPreview& preview, const std::string& sourceId) {
    std::vector<ProfileDraft> drafts;
    drafts.reserve(preview.candidates().size());
    for (const auto& candidate : preview.candidates()) {
        ProfileDraft draft;
        draft.title = candidate.displayName();
        draft.document = candidate.document();
        draft.identity = candidate.identityDigest();
        draft.isFullJson = !candidate.fromLink();
        draft.source = sourceId;
        drafts.push_back(std::move(draft));
    }
    return drafts;
}

// The per-source entries of the metadata (only those present), read without copying the rest.
Stored perSourceEntries(const EncryptedSecretStore& store) {
    Stored entries = Stored::object();
    for (const char* key : kPerSourceKeys) {
        Stored value = store.readMetadataField(key);
        if (!value.is_null())
            entries[key] = std::move(value);
    }
    return entries;
}

// The metadata object without this subscription's entries under the per-source keys.
void dropPerSourceEntries(Stored& metadata, const std::string& id) {
    // Works in place and leaves absent keys absent, unlike perSourcePatch. A value that is not an
    // object has no entry to drop and stays as it is.
    for (const char* key : kPerSourceKeys) {
        auto it = metadata.find(key);
        if (it != metadata.end() && it->is_object())
            it->erase(id);
    }
}

// Names every per-source key, with an empty object where the metadata has none or holds something
// else. With only "sourceHistory" present, the patch still has all three keys, two of them as {}.
Stored perSourcePatch(const Stored& metadata, const std::string& id) {
    Stored patch = Stored::object();
    for (const char* key : kPerSourceKeys) {
        auto it = metadata.find(key);
        Stored value = (it != metadata.end() && it->is_object()) ? *it : Stored::object();
        value.erase(id);
        patch[key] = std::move(value);
    }
    return patch;
}

// The type test comes first because get<std::string>() throws on a value that is not a string.
bool isPublicId(const Json& value) {
    static const std::regex pattern("^[a-zA-Z0-9_-]{1,100}$");
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

}  // namespace

SubscriptionRepository::SubscriptionRepository(EncryptedSecretStore& store,
                                               ProfileRepository& profiles)
    : _store(store), _profiles(profiles) {}

SubscriptionList::SubscriptionList(std::vector<SubscriptionRecord> records)
    : _records(std::move(records)) {
    // Counting first lets the index be sized once, instead of rehashing while it grows.
    std::size_t listed = 0;
    for (const auto& record : _records)
        listed += record.profileIds.size();
    _listing.reserve(listed);
    for (const auto& record : _records) {
        // emplace keeps the first entry, so a server named by two subscriptions points to the
        // earlier one in the list. Keys and pointers refer to _records, not to the constructor's
        // argument, and so stay valid for the life of the list.
        for (const auto& id : record.profileIds)
            _listing.emplace(id, &record);
    }
}

const SubscriptionRecord* SubscriptionList::find(std::string_view id) const {
    for (const auto& record : _records) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}

const SubscriptionRecord* SubscriptionList::listing(std::string_view profileId) const {
    const auto it = _listing.find(profileId);
    return it == _listing.end() ? nullptr : it->second;
}

// Callers hand over their own pointer by move or std::exchange. A copy kept elsewhere makes the
// count at least 2, and then only a reference is dropped here, with no work for the pool.
void SubscriptionList::release(std::shared_ptr<const SubscriptionList> list) {
    if (list && list.use_count() == 1)
        QThreadPool::globalInstance()->start([held = std::move(list)]() mutable {
            // The list has to be gone before the next call, or there would be no freed memory yet
            // to give back. The lambda is mutable so that it can reset its own pointer.
            held.reset();
            releaseFreedMemorySoon();
        });
}

// The cached list serves as long as the store reports the revision it was read at; _listRevision
// starts at -1, with no list yet. An error while reading or decoding leaves both members
// untouched, so the next call tries again.
std::shared_ptr<const SubscriptionList> SubscriptionRepository::list() const {
    const std::int64_t revision = _store.subscriptionsRevision();
    // A closed vault is read again, so that it fails as any other read does.
    if (_list && revision == _listRevision && !_store.isClosed())
        return _list;
    const Stored stored = _store.readMetadataField("subscriptions");
    std::vector<SubscriptionRecord> out;
    // Metadata without such an array, as before the first import, gives an empty list and no
    // error.
    if (stored.is_array()) {
        out.reserve(stored.size());
        for (const auto& entry : stored)
            out.push_back(SubscriptionRecord::fromJson(entry));
    }
    // Readers that still hold the old list keep it unchanged; it is freed when the last of them
    // lets go.
    SubscriptionList::release(
        std::exchange(_list, std::make_shared<const SubscriptionList>(std::move(out))));
    _listRevision = revision;
    return _list;
}

std::vector<SubscriptionRecord> SubscriptionRepository::records() const {
    return list()->records();
}

// The reference points into `all` and lives no longer than that list. Callers that go on to change
// something copy the record in the same statement, since a later list() may replace the cached
// list.
const SubscriptionRecord& SubscriptionRepository::find(const SubscriptionList& all,
                                                       const std::string& id) {
    if (const SubscriptionRecord* record = all.find(id))
        return *record;
    throw StateError("Unknown subscription");
}

std::string SubscriptionRepository::readSource(const std::string& id) const {
    // Held in a local so that `record` stays valid while the secret is read.
    const auto all = list();
    const SubscriptionRecord& record = find(*all, id);
    auto url = _store.read(QString::fromStdString(record.secretRef));
    if (!url)
        throw StateError("Source unavailable");
    return url->toStdString();
}

// Reads the secrets one by one until a text matches exactly, so one more slash at the end makes a
// different source. A record whose secret is missing is passed over, not reported.
std::optional<SubscriptionRecord> SubscriptionRepository::existingForSource(
    const std::string& url) const {
    const auto all = list();
    for (const auto& record : all->records()) {
        auto stored = _store.read(QString::fromStdString(record.secretRef));
        if (stored && stored->toStdString() == url)
            return record;
    }
    return std::nullopt;
}

// Overwrites the record with all its fields, so `record` must be a fresh copy of the current one
// with only the wanted edits. sourceRevision is not compared here; callers that need that do it
// first.
void SubscriptionRepository::save(const SubscriptionRecord& record) {
    auto all = records();
    auto it =
        std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.id == record.id; });
    if (it == all.end())
        throw StateError("Unknown subscription");
    *it = record;
    _store.publishPatch({}, {}, Stored{{"subscriptions", recordsJson(all)}});
}

SubscriptionRecord SubscriptionRepository::importSource(
    std::int64_t expectedVersion, const SubscriptionMetadata& metadata, bool partialConsent,
    const ImportPreview& preview, const std::string& url, const std::string& title) {
    requireHttpsSource(url);
    // A URL that is already stored becomes a refresh of its subscription: no second record appears
    // and `title` is neither checked nor used. The revision passed on was just read, so it
    // matches.
    if (auto existing = existingForSource(url)) {
        return commitRefresh(expectedVersion, existing->sourceRevision, existing->id, metadata,
                             preview, std::nullopt, partialConsent);
    }
    std::string trimmed;
    // An import needs a valid title and at least one server, and when the preview reports issues,
    // the caller's consent to take the rest.
    if (!validTitle(title, trimmed) || preview.candidates().empty() ||
        (!preview.issues().empty() && !partialConsent)) {
        throw ArgumentError("Invalid subscription import");
    }
    SubscriptionRecord record;
    record.id = "subscription-" + randomSourceId();
    record.secretRef = "source-" + randomSourceId();
    record.title = trimmed;
    record.origin = canonicalHttpsOrigin(url);
    record.sourceRevision = 1;
    record.metadata = metadata.json();
    const auto existing = records();

    std::optional<SubscriptionRecord> committed;
    // The server ids are not known here, so the record is finished inside the commit: the profile
    // repository passes its profiles, and those tagged with the new id form the server list.
    // `committed` carries the finished record out to the return below.
    auto build = [&](const std::vector<ProfileRecord>& profiles) {
        SubscriptionRecord next = record;
        next.profileIds.clear();
        for (const auto& profile : profiles) {
            if (profile.source == record.id)
                next.profileIds.push_back(profile.id);
        }
        next.lastValidAt = QDateTime::currentDateTimeUtc();
        committed = next;
        auto all = existing;
        all.push_back(next);
        return Stored{{"subscriptions", recordsJson(all)}};
    };
    _profiles.commit(draftsFrom(preview, record.id), expectedVersion, partialConsent,
                     static_cast<int>(preview.issues().size()), {{record.secretRef, url}}, build);
    // Relies on commit having called `build` before it returned.
    return *committed;
}

SubscriptionRecord SubscriptionRepository::commitRefresh(
    std::int64_t expectedVersion, std::int64_t expectedSourceRevision, const std::string& id,
    const SubscriptionMetadata& metadata, const ImportPreview& preview,
    const std::optional<std::string>& expectedSecretRef, bool partialConsent) {
    const auto all = records();
    const SubscriptionRecord record = find(*list(), id);
    // Without an expectedSecretRef only the revision is compared. The reference changes with every
    // new URL, so giving it ties the refresh to the very URL that was downloaded.
    if (record.sourceRevision != expectedSourceRevision ||
        (expectedSecretRef && record.secretRef != *expectedSecretRef)) {
        throw StateError("Stale source revision");
    }
    if (preview.candidates().empty() || (!preview.issues().empty() && !partialConsent)) {
        throw StateError("No usable import or partial consent missing");
    }
    const auto drafts = draftsFrom(preview, id);
    std::optional<SubscriptionRecord> committed;
    // Servers are matched by identity, then listed in the order of the payload. If the payload has
    // B then A and the profiles hold A as p1 and B as p2, profileIds becomes p2, p1. An identity
    // without a profile is left out, and servers of this source that the payload no longer names
    // are not listed.
    auto build = [&](const std::vector<ProfileRecord>& profiles) {
        std::map<std::string, std::string> byIdentity;
        for (const auto& profile : profiles) {
            if (profile.source == id)
                byIdentity.emplace(profile.identity, profile.id);
        }
        SubscriptionRecord next = record;
        next.profileIds.clear();
        for (const auto& draft : drafts) {
            auto it = byIdentity.find(draft.identity);
            if (it != byIdentity.end())
                next.profileIds.push_back(it->second);
        }
        next.metadata = SubscriptionMetadata(record.metadata).mergedWith(metadata).json();
        next.lastValidAt = QDateTime::currentDateTimeUtc();
        committed = next;
        auto updated = all;
        for (auto& r : updated) {
            if (r.id == id)
                r = next;
        }
        return Stored{{"subscriptions", recordsJson(updated)}};
    };
    // No secrets are passed, since a refresh leaves the URL as it is.
    _profiles.commit(drafts, expectedVersion, partialConsent,
                     static_cast<int>(preview.issues().size()), {}, build);
    return *committed;
}

// Each preparation calls `capture`, which checks the record anew and returns the function that
// builds the patch on a worker. `preview` comes by reference, so everything needed from it is
// copied out before the first co_await; after that the caller may have let go of it.
QCoro::Task<std::optional<SubscriptionRecord>> SubscriptionRepository::commitRefreshAsync(
    std::int64_t expectedVersion, std::int64_t expectedSourceRevision, std::string id,
    SubscriptionMetadata metadata, const ImportPreview& preview,
    std::optional<std::string> expectedSecretRef, std::function<bool()> stillWanted) {
    // The record as it is now, read on this thread: an edit of another record or of this one's
    // options is kept, a change of this source fails.
    const auto check = [this, id, expectedSourceRevision, expectedSecretRef] {
        std::shared_ptr<const SubscriptionList> current = list();
        const SubscriptionRecord& record = find(*current, id);
        if (record.sourceRevision != expectedSourceRevision ||
            (expectedSecretRef && record.secretRef != *expectedSecretRef)) {
            throw StateError("Stale source revision");
        }
        // The list is returned rather than the record, because the build writes the whole array
        // from it and must keep it alive meanwhile.
        return current;
    };
    // Fails early, before any draft is built; `capture` repeats the check for each build.
    check();
    if (preview.candidates().empty() || !preview.issues().empty())
        throw StateError("No usable import or partial consent missing");
    std::vector<ProfileDraft> drafts = draftsFrom(preview, id);
    // Identities in payload order, for the record's server list.
    auto identities = std::make_shared<std::vector<std::string>>();
    identities->reserve(drafts.size());
    for (const auto& draft : drafts)
        identities->push_back(draft.identity);
    // Shared and constant, because every build holds it and there may be more than one.
    auto shared = std::make_shared<const SubscriptionMetadata>(std::move(metadata));

    // What one preparation built, on a worker: the record and the whole new list, which becomes
    // the shared list once its frame is the vault's newest.
    struct Built {
        std::int64_t generation = 0;
        std::optional<SubscriptionRecord> record;
        std::shared_ptr<const SubscriptionList> list;
    };
    // Each capture puts a fresh Built here, so after the wait it names the last preparation and
    // nothing of an abandoned one is left in it.
    auto latest = std::make_shared<std::shared_ptr<Built>>();
    auto capture = [this, check, id, identities, shared, latest]() {
        std::shared_ptr<const SubscriptionList> current = check();
        auto built = std::make_shared<Built>();
        // Taken before publishing, to tell later whether this commit is the newest. Captured at
        // 41, its own frame makes 42; if the store then stands at 43, something else was published
        // after it and the list built here is not adopted.
        built->generation = _store.generation();
        *latest = built;
        return [current, id, identities, shared,
                built](const std::vector<ProfileRecord>& profiles) -> Stored {
            // Both views point into `profiles`, which outlives this call; the ids are copied into
            // strings when they enter profileIds.
            std::unordered_map<std::string_view, std::string_view> byIdentity;
            for (const auto& profile : profiles) {
                if (profile.source == id)
                    byIdentity.emplace(profile.identity, profile.id);
            }
            // A copy, because `current` is shared with readers and must not change.
            std::vector<SubscriptionRecord> all = current->records();
            for (auto& r : all) {
                if (r.id != id)
                    continue;
                SubscriptionRecord next = r;
                next.profileIds.clear();
                next.profileIds.reserve(identities->size());
                for (const auto& identity : *identities) {
                    auto it = byIdentity.find(identity);
                    if (it != byIdentity.end())
                        next.profileIds.emplace_back(it->second);
                }
                next.metadata = SubscriptionMetadata(r.metadata).mergedWith(*shared).json();
                next.lastValidAt = QDateTime::currentDateTimeUtc();
                built->record = next;
                r = std::move(next);
            }
            // The patch has to be made before the next line moves `all` into the new list.
            Stored patch{{"subscriptions", recordsJson(all)}};
            built->list = std::make_shared<const SubscriptionList>(std::move(all));
            return patch;
        };
    };
    // `drafts` is moved away here, which is why the identities were copied out above.
    auto commit =
        _profiles.commitAsync(std::move(drafts), expectedVersion, capture, std::move(stillWanted));
    const auto snapshot = co_await std::move(commit);
    if (!snapshot)
        co_return std::nullopt;
    const std::shared_ptr<Built> built = *latest;
    // The list this commit wrote, unless another change was published after it.
    if (built->list && _store.generation() == built->generation + 1 && !_store.isClosed()) {
        // The new list and its revision are set together: list() serves the one only while the
        // other matches, so without the second line the array just written would be decoded again.
        SubscriptionList::release(std::exchange(_list, built->list));
        _listRevision = _store.subscriptionsRevision();
    }
    // Guards the dereference below; the record is set only once a build has met the id.
    if (!built->record)
        throw StateError("Unknown subscription");
    co_return *built->record;
}

void SubscriptionRepository::markVerified(const std::string& id, const std::string& revisionId) {
    SubscriptionRecord record = find(*list(), id);
    // A revision id begins with its server's id and a colon. The colon matters: for server "ab",
    // "ab:7" belongs to it and "abc:7" does not.
    const bool owned = std::any_of(
        record.profileIds.begin(), record.profileIds.end(),
        [&](const std::string& profileId) { return revisionId.rfind(profileId + ":", 0) == 0; });
    if (!owned || !_profiles.containsRevision(revisionId))
        throw StateError("Unknown revision");
    record.lastVerifiedRevision = revisionId;
    save(record);
}

void SubscriptionRepository::changeSourceURL(const std::string& id, const std::string& url,
                                             std::int64_t expectedSourceRevision,
                                             const std::string& expectedSecretRef) {
    requireHttpsSource(url);
    auto all = records();
    const SubscriptionRecord record = find(*list(), id);
    if (record.sourceRevision != expectedSourceRevision || record.secretRef != expectedSecretRef) {
        throw StateError("Stale source revision");
    }
    // The same URL again changes nothing and keeps the revision. This comes after the comparison
    // above, so a caller with old values fails even then. A missing secret goes on and gets a new
    // one.
    auto stored = _store.read(QString::fromStdString(record.secretRef));
    if (stored && stored->toStdString() == url)
        return;

    SubscriptionRecord next = record;
    // The new reference and the raised revision make a refresh of the old URL that is still
    // running fail as stale.
    next.secretRef = "source-" + randomSourceId();
    next.origin = canonicalHttpsOrigin(url);
    next.sourceRevision = record.sourceRevision + 1;
    // With no valid download on record the next update counts from 1970 and is due at once: even
    // the longest interval setOptions takes, 87,600 hours or 3,650 days, ends in 1979.
    next.lastValidAt.reset();
    // Without these two ids applyProviderSource treats the record as unbound and accepts a
    // provider again.
    next.providerId.reset();
    next.trustedSourceId.reset();
    // Downloaded values describe the old source; only the user's own choices carry over.
    Json kept = Json::object();
    for (const char* key :
         {"autoUpdate", "pingOnLaunch", "localUpdateIntervalHours", "customTitle"}) {
        auto it = record.metadata.find(key);
        if (it != record.metadata.end())
            kept[key] = *it;
    }
    next.metadata = std::move(kept);
    for (auto& r : all) {
        if (r.id == id)
            r = next;
    }
    // The patch carries each per-source object whole, with the other subscriptions' entries, and
    // only this one's taken out.
    Stored patch = perSourceEntries(_store);
    dropPerSourceEntries(patch, id);
    patch["subscriptions"] = recordsJson(all);
    // Removing the old reference raises the vault's erasure floor, so no older frame that
    // still holds the old URL stays on disk.
    _store.publishPatch({{QString::fromStdString(next.secretRef), QString::fromStdString(url)}},
                        {QString::fromStdString(record.secretRef)}, std::move(patch));
}

// Options are not part of the source, so sourceRevision is neither compared nor raised, and a
// refresh under way stays valid.
void SubscriptionRepository::setOptions(const std::string& id, bool autoUpdate,
                                        std::optional<int> intervalHours, bool pingOnLaunch,
                                        std::optional<bool> routingEnabled) {
    if (intervalHours && (*intervalHours < 1 || *intervalHours > 87'600)) {
        throw ArgumentError("Invalid interval");
    }
    SubscriptionRecord record = find(*list(), id);
    record.metadata["autoUpdate"] = autoUpdate;
    record.metadata["pingOnLaunch"] = pingOnLaunch;
    // Erased first, so that no interval given means back to the provider's or the default one. For
    // routingEnabled, by contrast, no value given leaves the stored one alone.
    record.metadata.erase("localUpdateIntervalHours");
    if (intervalHours)
        record.metadata["localUpdateIntervalHours"] = *intervalHours;
    if (routingEnabled)
        record.metadata["routingEnabled"] = *routingEnabled;
    save(record);
}

void SubscriptionRepository::renameSource(std::int64_t expectedSourceRevision,
                                          const std::string& id, const std::string& title) {
    SubscriptionRecord record = find(*list(), id);
    if (record.sourceRevision != expectedSourceRevision)
        throw StateError("Stale source revision");
    std::string trimmed;
    if (!validTitle(title, trimmed))
        throw ArgumentError("Invalid source title");
    record.title = trimmed;
    // Marks the title as the user's own; without it the title would still count as the one given
    // when added.
    record.metadata["customTitle"] = true;
    save(record);
}

void SubscriptionRepository::removeSource(std::int64_t expectedVersion,
                                          std::int64_t expectedSourceRevision,
                                          const std::string& id) {
    auto all = records();
    const SubscriptionRecord record = find(*list(), id);
    if (record.sourceRevision != expectedSourceRevision)
        throw StateError("Stale source revision");
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& r) { return r.id == id; }),
              all.end());
    // The servers, the URL secret, the record and the per-source entries go in the single
    // deleteSource call below, so none of them is left behind by itself.
    Stored patch = perSourcePatch(perSourceEntries(_store), id);
    patch["subscriptions"] = recordsJson(all);
    _profiles.deleteSource(expectedVersion, {record.secretRef}, patch, id);
}

// Checks the provider's description in two stages, its shape with FormatError and its fit to this
// record with StateError, and only then binds the record to the provider. With allowMigration and
// a different origin it also moves the URL there.
bool SubscriptionRepository::applyProviderSource(const std::string& id, const Json& source,
                                                 std::int64_t expectedSourceRevision,
                                                 bool allowMigration) {
    auto all = records();
    const SubscriptionRecord record = find(*list(), id);
    if (record.sourceRevision != expectedSourceRevision)
        throw StateError("Stale source revision");

    if (!source.is_object())
        throw FormatError("Invalid provider source");
    // A missing key throws here, since operator[] on a constant JSON object must not be used with
    // a key that is absent.
    auto field = [&](const char* key) -> const Json& {
        auto it = source.find(key);
        if (it == source.end())
            throw FormatError("Invalid provider source");
        return *it;
    };
    const Json& providerId = field("providerId");
    const Json& sourceId = field("sourceId");
    const Json& originValue = field("origin");
    const Json& origins = field("origins");
    const Json& revisionValue = field("revision");
    if (!providerId.is_string() || !sourceId.is_string() || !originValue.is_string() ||
        !origins.is_array() || !revisionValue.is_string()) {
        throw FormatError("Invalid provider source");
    }
    const std::string revisionText = revisionValue.get<std::string>();
    // At most 18 digits always fit 64 bits, whose limit has 19, so stoll cannot overflow. "0"
    // passes here and is refused below by `revision <= 0`.
    if (revisionText.empty() || revisionText.size() > 18 ||
        !std::all_of(revisionText.begin(), revisionText.end(), ::isdigit)) {
        throw FormatError("Invalid provider source");
    }
    const std::int64_t revision = std::stoll(revisionText);
    const std::string origin = originValue.get<std::string>();
    // Throws DownloadFailure("invalid_https_source") for an origin that is no HTTPS source.
    const std::string canonical = canonicalHttpsOrigin(origin);
    auto listed = [&](const std::string& value) {
        return std::any_of(origins.begin(), origins.end(), [&](const Json& entry) {
            return entry.is_string() && entry.get<std::string>() == value;
        });
    };
    // One id is enough to count as bound, and then both must match. A record with only one of them
    // set therefore matches no provider, as an empty optional equals no string.
    const bool bound = record.providerId || record.trustedSourceId;
    // The provider must write its origin in canonical form already, and its list must name both
    // that origin and the one the record has now.
    if (!isPublicId(providerId) || !isPublicId(sourceId) || revision <= 0 || canonical != origin ||
        !listed(record.origin) || !listed(origin) ||
        (bound && (record.providerId != providerId.get<std::string>() ||
                   record.trustedSourceId != sourceId.get<std::string>()))) {
        throw StateError("Provider source mismatch");
    }

    const bool migrate = allowMigration && origin != record.origin;
    // A move must raise the revision: with the record at 3, a provider revision of 3 fails and 4
    // is taken.
    if (migrate && revision <= record.sourceRevision)
        throw StateError("Stale provider source");

    SubscriptionRecord next = record;
    next.providerId = providerId.get<std::string>();
    next.trustedSourceId = sourceId.get<std::string>();
    QMap<QString, QString> writes;
    QSet<QString> removals;
    if (migrate) {
        const std::string oldUrl = readSource(id);
        auto parsed = parseHttpsUrl(oldUrl);
        auto target = parseHttpsUrl(origin);
        if (!parsed || !target)
            throw StateError("Source unavailable");
        // Only the origin is replaced; path and query carry over. hasQuery is tested instead of
        // the text, so a URL ending in a bare "?" keeps it.
        std::string url = target->origin() + parsed->path;
        if (parsed->hasQuery)
            url += "?" + parsed->query;
        next.secretRef = "source-" + randomSourceId();
        next.origin = origin;
        next.sourceRevision = revision;
        writes.insert(QString::fromStdString(next.secretRef), QString::fromStdString(url));
        removals.insert(QString::fromStdString(record.secretRef));
    } else if (!bound && origin == record.origin) {
        // The first binding on the same origin adopts the provider's count. A record at 1 bound
        // with revision 7 goes to 7, and a later move then needs 8 or more. Records already bound
        // keep their revision.
        next.sourceRevision = revision;
    }
    for (auto& r : all) {
        if (r.id == id)
            r = next;
    }
    // Without a move both sets are empty and only the record is written.
    _store.publishPatch(writes, removals, Stored{{"subscriptions", recordsJson(all)}});
    return migrate;
}

void SubscriptionRepository::setProviderPreset(const std::string& id,
                                               const std::optional<Json>& preset) {
    SubscriptionRecord record = find(*list(), id);
    Json& m = record.metadata;
    if (preset) {
        if (!preset->is_object() || !preset->contains("id") || !(*preset)["id"].is_string() ||
            !preset->contains("profile") || !(*preset)["profile"].is_object()) {
            throw ArgumentError("Invalid preset");
        }
        // The user's routing is set aside only for the first preset. When a second one replaces
        // it, these keys still hold the user's values and must not be overwritten with the first
        // preset's.
        if (!m.contains("providerPresetId")) {
            // null stands for "there was none", so that removing the preset can tell an absent
            // value from a stored one.
            m["routingBeforeProviderPreset"] = m.contains("routing") ? m["routing"] : Json();
            m["routingEnabledBeforeProviderPreset"] =
                m.contains("routingEnabled") ? m["routingEnabled"] : Json();
        }
        m["routing"] = {{"mode", "onadd"}, {"enabled", true}, {"profile", (*preset)["profile"]}};
        m["routingEnabled"] = true;
        m["providerPresetId"] = (*preset)["id"];
    } else if (m.contains("providerPresetId")) {
        const Json routing = m.value("routingBeforeProviderPreset", Json());
        const Json enabled = m.value("routingEnabledBeforeProviderPreset", Json());
        // Undoes the step above: a saved object is put back, while a saved null means there was no
        // routing before and the preset's is erased.
        if (routing.is_object()) {
            m["routing"] = routing;
        } else {
            m.erase("routing");
        }
        // Tests the type, not the value, so a saved false comes back as false.
        if (enabled.is_boolean()) {
            m["routingEnabled"] = enabled;
        } else {
            m.erase("routingEnabled");
        }
        // With the marker gone, the next preset sets the user's routing aside afresh.
        m.erase("providerPresetId");
        m.erase("routingBeforeProviderPreset");
        m.erase("routingEnabledBeforeProviderPreset");
    }
    save(record);
}

}  // namespace pyxol
