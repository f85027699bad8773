// A download's link resolution: a resolver started for a source, and its
// result taken in (a pick code's sources, the size and the server's name for
// the file, a source that now serves another version), and the votes on the
// file's name.

#include "engine/DownTaskClass.h"
#include "engine/ResumeValidator.h"
#include "engine/TaskManager.h"
#include "platform/DateTime.h"
#include "platform/Ticks.h"
#include "sources/NimboDiskOrder.h"
#include "sources/P2SDownClass.h"
#include "sources/ResolveUrlClass.h"
#include "sources/UrlFunc.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace ravix {

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// Pages that name the script rather than the file they deliver.
constexpr std::string_view kPageExtensions = ".asp.aspx.jsp.jspx.php.cfm.xml.cgi.asx.html";

std::string LowerText(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool IsPageExtension(const std::string& extension) {
    // An empty extension would occur within any text; it names no page.
    return !extension.empty() && kPageExtensions.find(LowerText(extension)) != std::string_view::npos;
}

// The name a task takes from the server's name for its file.
std::string ChooseName(const std::string& current, const std::string& server) {
    if (server.empty()) {
        return current;
    }
    const std::string currentExt = SplitPath(current).Extension;
    const std::string serverExt = SplitPath(server).Extension;
    std::string name = current;
    if (currentExt.empty() || IsPageExtension(currentExt) || IsPageExtension(serverExt)) {
        name = server;
    }
    const std::string nameExt = SplitPath(name).Extension;
    if (LowerText(nameExt) != LowerText(serverExt)) {
        name += serverExt;
    }
    return name;
}

} // namespace

void TDownTask::ResolveSource(const std::string& referer, const std::string& url, bool visitReferer) {
    const TGuard guard(lock_);
    auto resolver = std::make_unique<TResolveUrl>(referer, visitReferer, url);
    resolver->OnProxySettings = manager_.OnProxySettings;
    resolver->PickCodeLookup = manager_.PickCodeLookup;
    resolver->OnTerminate = [this](TResolveUrl& sender) { ResolveDone(sender); };
    TResolveUrl& started = *resolver;
    resolvers_.push_back(std::move(resolver));
    started.Start();
}

void TDownTask::ResolveDone(TResolveUrl& resolver) {
    if (shuttingDown_.load()) {
        return;
    }
    bool pickCodeLoginError = false;
    {
        const TGuard guard(lock_);
        // A resolver that was dropped (stop, deletion) speaks for nobody. A
        // finished one leaves the list only here, once its result is taken:
        // its thread is finished before this runs, and the engine freeing it
        // in between would lose the result.
        const auto own = std::find_if(resolvers_.begin(), resolvers_.end(),
                                      [&](const auto& r) { return r.get() == &resolver; });
        if (own == resolvers_.end()) {
            return;
        }
        retired_.Resolvers.push_back(std::move(*own));
        resolvers_.erase(own);
        TDownTaskParam& param = fileManager_->Param();
        const TSourceValidator* known = FindValidator(validators_, resolver.Url);
        const bool otherVersion =
            fileOpened_.load() &&
            (resolver.FileSize != param.FileSize ||
             (known != nullptr && VersionsMatter() && ValidatorsDisagree(*known, resolver.Validator)));
        if (resolver.State == TResolveState::Resolved && resolver.Kind == TUrlKind::PickCode) {
            // The pick-code seam: the service named the file and its addresses.
            param.PickCodeTask = 1;
            const TSHA1Digest hash = HexToDigest(resolver.PickInfo.HashText);
            if (!IsZeroDigest(hash)) {
                param.FileHash = hash;
            }
            const auto& urls = resolver.PickInfo.Urls;
            const auto& referers = resolver.PickInfo.Referers;
            for (std::size_t i = 0; i < urls.size(); ++i) {
                TP2SSourceInfo info;
                const bool last = i + 1 == urls.size();
                info.Referer = last && !referers.empty() ? referers.back() : resolver.Referer;
                info.VisitReferer = last;
                info.Url = urls[i];
                info.ResolvedUrl = urls[i];
                info.RangeOk = resolver.Resumable;
                AddServerSource(info, false);
            }
            if (State() == TTaskState::Initializing || State() == TTaskState::Waiting) {
                SetState(TTaskState::Connecting);
            }
            QueryPeerList();
        } else if (resolver.State == TResolveState::Resolved && resolver.FileSize <= 0) {
            if (State() == TTaskState::Initializing) {
                SetState(TTaskState::Waiting);
            }
        } else if (resolver.State == TResolveState::Resolved && otherVersion) {
            // The bytes held came from another version of the file: none of
            // this one's may join them.
            DropChangedSource(resolver.Url);
        } else if (resolver.State == TResolveState::Resolved) {
            if (resolver.Url == param.SourceUrl) {
                ownAddressFailures_ = 0;
                ownAddressSettled_ = false;
            }
            bool opened = fileOpened_.load();
            if (!opened) {
                if (param.FileSize != 0 && param.FileSize != resolver.FileSize) {
                    param.FileHash = {};
                    param.NeedResolve = 1;
                }
                param.FileSize = resolver.FileSize;
                // Names from servers are names, never paths.
                const std::string serverName = NeutraliseServerName(
                    !resolver.DispositionName.empty() ? resolver.DispositionName : resolver.FileName);
                const TPathParts parts = SplitPath(param.DestFileName);
                const std::string current = param.FileName.empty() ? parts.File : param.FileName;
                std::string name = param.FixedName ? current : ChooseName(current, serverName);
                if (name != current) {
                    // A name of ours joined with the server's extension could still
                    // end like the engine's own files.
                    name = NeutraliseServerName(name);
                }
                if (!name.empty() && name != parts.File) {
                    TDownTaskParam renamed = param;
                    renamed.FileName = name;
                    renamed.DestFileName = parts.Directory + name;
                    std::string error;
                    if (FitPathFields(renamed, error)) {
                        renamed.DestFileName = manager_.FreeTargetName(renamed.DestFileName, this, true);
                        renamed.FileName = SplitPath(renamed.DestFileName).File;
                        param.FileName = renamed.FileName;
                        param.DestFileName = renamed.DestFileName;
                    }
                }
                std::string renamedFrom;
                if (param.CfgFileName != ResumeFileNameOf(param.DestFileName)) {
                    // The old resume file and its line stay until the new ones
                    // take their place (SaveResumeState): a kill in between
                    // keeps the link.
                    renamedFrom = param.CfgFileName;
                    param.CfgFileName = ResumeFileNameOf(param.DestFileName);
                    param.TempFileName.clear();
                    renamedFrom_ = renamedFrom;
                }
                SyncNames();
                opened = OpenFile();
                if (!opened && !renamedFrom.empty() && renamedFrom_ == renamedFrom) {
                    renamedFrom_.clear();
                    manager_.DownList().RemoveLine(renamedFrom);
                    TFileManager::DeleteResumeFiles(renamedFrom);
                }
            }
            if (opened && resolver.FileSize == param.FileSize) {
                RememberValidator(resolver.Validator);
                TP2SSourceInfo info;
                info.Referer = resolver.Referer;
                info.Url = resolver.Url;
                info.ResolvedUrl = resolver.FinalUrl.empty() ? resolver.Url : resolver.FinalUrl;
                info.RangeOk = resolver.Resumable;
                info.VisitReferer = resolver.VisitReferer;
                info.Resolved = true;
                StartWorkers(info);
                if (State() == TTaskState::Initializing || State() == TTaskState::Waiting) {
                    SetState(TTaskState::Connecting);
                }
            }
        } else {
            std::erase_if(serverCandidates_, [&](const TP2SSourceInfo& c) { return c.Url == resolver.Url; });
            if (serverCandidates_.empty() && peerCandidates_.empty() && State() != TTaskState::Downloading &&
                param.NeedResolve == 1 && resolver.Kind == TUrlKind::PickCode) {
                const std::string& message = resolver.PickInfo.Message;
                if (message == kUserNotLoginText) {
                    // Not shared: the owner asks for a log-in, and the user starts it again.
                    failReason_ = message;
                    SetState(TTaskState::Stopped);
                    pickCodeLoginError = true;
                } else if (--restartBudget_ <= kPickCodeFailBudget) {
                    // Every look-up that failed counts as a restart: a task still
                    // resolving its code has no stall to spend its budget on.
                    failReason_ = message.empty() ? resolver.ErrorText : message;
                    SetState(TTaskState::Failed);
                }
            }
            FailWhenOnlyChangedSourcesWere();
            if (resolver.Url == param.SourceUrl && resolver.Kind != TUrlKind::PickCode) {
                OwnAddressFailed(resolver);
            }
            if (State() == TTaskState::Initializing) {
                SetState(TTaskState::Waiting);
            }
        }
        resolving_ = false;
        QueryUrlLookup();
    }
    if (pickCodeLoginError) {
        manager_.RaiseResolvePickCodeError(*this);
    }
}

void TDownTask::VoteFileName(const std::string& reported) {
    const TGuard guard(lock_);
    if (votesLocked_ || reported.empty()) {
        return;
    }
    const std::string name = NeutraliseServerName(reported);
    TDownTaskParam& param = fileManager_->Param();
    for (TNameVote& vote : nameVotes_) {
        if (vote.Name == name) {
            ++vote.Votes;
            if (vote.Votes > highestVotes_) {
                highestVotes_ = vote.Votes;
                if (!fileOpened_) {
                    param.FileName = name;
                    param.DestFileName = SplitPath(param.DestFileName).Directory + name;
                    SyncNames();
                }
                votesLocked_ = highestVotes_ > 4;
            }
            return;
        }
    }
    if (nameVotes_.size() < kMaxNameVotes) {
        nameVotes_.push_back(TNameVote{name, 1});
        if (param.FileName.empty()) {
            param.FileName = name;
        }
    }
}

} // namespace ravix
