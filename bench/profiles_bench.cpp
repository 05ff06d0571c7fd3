// Profile repository commits and restore against the vault's own publish of the same frame,
// measured in the same run: "raw" is EncryptedSecretStore::publishUtf8 of the very secrets and
// metadata the repository wrote, into a second vault in the same state. The ratio is what the
// repository adds on top of the vault (draft checks, document comparison, presentation of new
// documents, building the profile state).
//
// Counters: ratio_to_raw (operation time / raw time), raw_ms.

#include "app/data/encrypted_secret_store.h"
#include "app/data/profile_repository.h"
#include "app/data/vault_key_store.h"
#include "bench/bench_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>

#include <benchmark/benchmark.h>

namespace {

using pyxol::EncryptedSecretStore;
using Json = EncryptedSecretStore::Json;
using pyxol::ProfileDraft;
using pyxol::ProfileRepository;
using pyxol::bench::await;
using pyxol::bench::Clock;
using pyxol::bench::reportAgainstRaw;
using pyxol::bench::secondsSince;
// The drafts, the 1% check and the restore check all depend on this count.
constexpr int kProfiles = 10'000;

// Builds the full list of drafts, giving the edition to every changedEvery-th profile and edition
// 0 to the rest. drafts(3, 100) changes profiles 0, 100, up to 9,900, which is 100 documents;
// titles and identities stay the same in every edition.
std::vector<ProfileDraft> drafts(int edition, int changedEvery) {
    std::vector<ProfileDraft> result;
    result.reserve(kProfiles);
    for (int i = 0; i < kProfiles; ++i) {
        // Testing changedEvery first also avoids a remainder by zero when the caller passes 0 for
        // no changes.
        const int e = changedEvery > 0 && i % changedEvery == 0 ? edition : 0;
        result.push_back(ProfileDraft{"Server " + std::to_string(i),
                                      pyxol::bench::serverDocument(i, e).dump(),
                                      "identity-" + std::to_string(i), true, "source-1"});
    }
    return result;
}

// A vault in its own temporary folder. The order of the members matters: the store's initializer
// calls open(), which uses temp and keys, and on destruction the store goes before the folder is
// removed.
struct Vault {
    QTemporaryDir temp;
    std::shared_ptr<pyxol::InMemoryVaultKeyStore> keys =
        std::make_shared<pyxol::InMemoryVaultKeyStore>();
    std::unique_ptr<EncryptedSecretStore> store = open();

    // Can be called again to reopen the same folder, because the keys live in this object and
    // outlast the store.
    std::unique_ptr<EncryptedSecretStore> open() {
        return await(EncryptedSecretStore::open(temp.path() + "/vault", keys));
    }
};

// Every secret the repository's vault holds, by reference, read through its refs.
QMap<QString, QByteArray> secretsOf(EncryptedSecretStore& store) {
    QMap<QString, QByteArray> secrets;
    // Only the values of this field are used, as references to secrets. Each must resolve, since
    // the read below is dereferenced directly.
    const Json refs = store.readMetadataField("refs");
    for (auto it = refs.begin(); it != refs.end(); ++it) {
        const QString reference = QString::fromStdString(it.value().get<std::string>());
        secrets.insert(reference, QByteArray::fromStdString(*store.readUtf8(reference)));
    }
    return secrets;
}

// The writes of the newest commit: secrets present now but not in `before`.
QMap<QString, QByteArray> newSecrets(const QMap<QString, QByteArray>& now,
                                     const QMap<QString, QByteArray>& before) {
    // Compares references, not contents: a secret rewritten under its old reference would not show
    // up, and removed ones are ignored.
    QMap<QString, QByteArray> result;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (!before.contains(it.key()))
            result.insert(it.key(), it.value());
    }
    return result;
}

void BM_CommitIntoEmptyRepository(benchmark::State& state) {
    const auto input = drafts(0, 0);
    double operation = 0, raw = 0;
    for (auto _ : state) {
        // A new vault for each iteration, so that every commit starts from nothing. Creating it
        // stays outside the measured span.
        Vault vault;
        ProfileRepository repository(*vault.store);
        // Called before the clock starts, so any work of a first snapshot is not charged to the
        // commit.
        repository.snapshot();
        const auto start = Clock::now();
        repository.commit(input, 0);
        const double seconds = secondsSince(start);

        Vault baseline;
        // An empty publish first, so that the timed one below is not the first this vault has
        // seen.
        baseline.store->publish({}, {}, Json::object());
        const auto secrets = secretsOf(*vault.store);
        // Copied before the raw clock starts and then moved in, so the baseline does not pay for
        // the copy.
        Json metadata = vault.store->metadata();
        const auto rawStart = Clock::now();
        baseline.store->publishUtf8(secrets, {}, std::move(metadata));
        raw += secondsSince(rawStart);
        operation += seconds;
        // Only the commit itself is handed to the library; the setup and the raw publish are left
        // out.
        state.SetIterationTime(seconds);
    }
    reportAgainstRaw(state, operation, raw);
}

// The everyday case: a subscription refresh where 1% of 10,000 servers changed.
void BM_RefreshCommitOnePercentChanged(benchmark::State& state) {
    Vault vault;
    ProfileRepository repository(*vault.store);
    repository.commit(drafts(0, 0), repository.snapshot().version);
    Vault baseline;
    auto secrets = secretsOf(*vault.store);
    // Gives the second vault the same secrets and metadata, so both start the loop with equal
    // contents. Each iteration then repeats the commit's writes there.
    baseline.store->publishUtf8(secrets, {}, vault.store->metadata());

    double operation = 0, raw = 0;
    int edition = 0;
    for (auto _ : state) {
        // The edition rises each time, so the same 100 profiles get a document that differs from
        // the stored one. With a constant edition, later commits would find nothing changed.
        const auto input = drafts(++edition, 100);
        const auto start = Clock::now();
        // Reading the current version falls inside the timed span and counts towards the
        // operation.
        repository.commit(input, repository.snapshot().version);
        const double seconds = secondsSince(start);

        const auto now = secretsOf(*vault.store);
        const auto writes = newSecrets(now, secrets);
        secrets = now;
        // 10,000 / 100 = 100 new secrets are expected, which ties this check to the 100 passed to
        // drafts above.
        if (writes.size() != kProfiles / 100)
            state.SkipWithError("unexpected number of changes");
        Json metadata = vault.store->metadata();
        const auto rawStart = Clock::now();
        // Writes just the new secrets, but the complete metadata.
        baseline.store->publishUtf8(writes, {}, std::move(metadata));
        raw += secondsSince(rawStart);
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    reportAgainstRaw(state, operation, raw);
}

// Start-up: open the vault and restore 10,000 profiles from it.
void BM_RestoreTenThousandProfiles(benchmark::State& state) {
    Vault vault;
    {
        // The inner block ends the repository before the loop resets the store it refers to.
        ProfileRepository repository(*vault.store);
        repository.commit(drafts(0, 0), repository.snapshot().version);
    }
    Vault baseline;
    const auto secrets = secretsOf(*vault.store);
    double operation = 0, raw = 0, openOnly = 0;
    for (auto _ : state) {
        Json metadata = vault.store->metadata();
        Vault fresh;
        const auto rawStart = Clock::now();
        // The baseline here is a publish of the same contents into a fresh vault, not a read, so
        // the ratio sets restoring against writing.
        fresh.store->publishUtf8(secrets, {}, std::move(metadata));
        raw += secondsSince(rawStart);

        // Closes the store before the clock starts, so the open below works from the folder and
        // closing is not timed. The previous iteration's repository is already gone by then.
        vault.store.reset();
        const auto start = Clock::now();
        vault.store = vault.open();
        openOnly += secondsSince(start);
        ProfileRepository repository(*vault.store);
        // Asks for the profiles before the clock is read, so the restore is inside the measured
        // time, and checks that none is missing.
        if (repository.snapshot().profiles().size() != kProfiles)
            state.SkipWithError("lost");
        const double seconds = secondsSince(start);
        operation += seconds;
        state.SetIterationTime(seconds);
    }
    reportAgainstRaw(state, operation, raw);
    // The part of the restore spent opening the vault: 0.3 s out of 0.4 s gives 0.75, and the
    // remainder belongs to the repository.
    state.counters["vault_open_share"] = openOnly / operation;
}

// UseManualTime makes the library take the times passed to SetIterationTime; without it the
// untimed setup would count. The fixed iteration counts keep that setup from being repeated many
// times.
BENCHMARK(BM_CommitIntoEmptyRepository)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_RefreshCommitOnePercentChanged)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_RestoreTenThousandProfiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the benchmarks run, because opening a vault waits on asynchronous work.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left over is a mistyped option and
    // ends the program with code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
