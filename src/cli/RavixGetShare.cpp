// ravix-get --share: the files hashed into the share table and served to
// other clients until interrupted.

#include "cli/GetTerminal.h"
#include "cli/JobTexts.h"
#include "cli/RavixGetApp.h"

namespace ravix::cli {

int TRavixGet::RunShare(TSingleInstance& instance) {
    std::vector<std::string> files;
    for (const std::string& name : options_.Links) {
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::absolute(name, ec);
        if (ec || !std::filesystem::is_regular_file(path, ec)) {
            return Refuse(kExitUsage, name + ": not a file");
        }
        files.push_back(path.lexically_normal().string());
    }
    TDMOptions dmOptions;
    dmOptions.StartKeepAlive = false;
    // Peers reach the files over UDP, with or without a service.
    dmOptions.EnableUdp = true;
    TDMHooks hooks;
    UseGivenProxies(hooks);
    // The share thread and the UDP threads report; one line at a time.
    hooks.ConfigureShare = [this](TShareFilesManager& share) {
        if (options_.Quiet) {
            return;
        }
        share.OnFileHashed = [this](TShareFilesManager&, const std::string& name, const TSHA1Digest& digest) {
            const std::lock_guard lock(printMutex_);
            Print(name + ": hashed, SHA-1 " + DigestToHex(digest));
        };
        share.OnFileAnnounced = [this](TShareFilesManager&, const std::string& name, std::uint32_t owners) {
            const std::lock_guard lock(printMutex_);
            Print(name + ": announced, " + std::to_string(owners) + (owners == 1 ? " owner" : " owners"));
        };
    };
    dm_ = std::make_unique<TDM>(dmOptions, std::move(hooks));
    if (options_.Service) {
        dm_->SetServiceAddress(options_.Service->Host, options_.Service->Port);
    }
    // For this run; the settings file keeps the user's value.
    TSystemParam& settings = dm_->SysParam();
    const std::int32_t savedUpSpeed = settings.MaxUpSpeed;
    if (options_.MaxUploadSpeed) {
        settings.MaxUpSpeed = *options_.MaxUploadSpeed;
    }
    const TStopListening stopListening(instance);
    instance.Listen(
        [](const TInstanceRequest& request) { return request.Kind != TInstanceRequestKind::HandOverLinks; });
    dm_->StartEngine();
    TShareFilesManager* share = dm_->ShareManager();
    if (share == nullptr) {
        settings.MaxUpSpeed = savedUpSpeed;
        return Refuse(kExitFailed, "the share table could not be opened");
    }
    if (!options_.Quiet && dm_->ClientSession() == nullptr) {
        const std::lock_guard lock(printMutex_);
        Print("no service configured: the files are served but not announced (give one with --service)");
    }
    for (const std::string& file : files) {
        if (share->AddShareFileAutoSize(file, nullptr)) {
            continue;
        }
        // Announced again, so that its result is printed as for a new file.
        const bool known = share->AnnounceAgain(file);
        if (!options_.Quiet) {
            TSHA1Digest digest{};
            std::int64_t size = 0;
            share->GetShareFileInfo(file, digest, size);
            const std::lock_guard lock(printMutex_);
            Print(!known ? file + ": cannot be shared (its name does not fit the share table)"
                         : file + ": already shared" +
                               (IsZeroDigest(digest) ? "" : ", SHA-1 " + DigestToHex(digest)));
        }
    }
    // Served until interrupted.
    while (gSignal == 0) {
        std::this_thread::sleep_for(100ms);
    }
    settings.MaxUpSpeed = savedUpSpeed;
    // Stops the work thread and the UDP client, saves the share table.
    dm_.reset();
    if (!options_.Quiet) {
        std::fprintf(stderr, "ravix-get: interrupted; stopped sharing\n");
    }
    return InterruptCode();
}

} // namespace ravix::cli
