// The data module's handlers of what the UDP client, the task manager and the
// upload manager report: messages from peers and servers, finished
// downloads and uploads, files asked for by peers, temp files to delete.

#include "app/AppMessages.h"
#include "app/AppState.h"
#include "app/DBManagerUnit.h"
#include "app/DataModulefrm.h"
#include "app/ProxyServerManagerClass.h"
#include "app/SystemOptionUnit.h"
#include "core/CmdConstUnit.h"
#include "core/CmdStreamClass.h"
#include "engine/DownTaskClass.h"
#include "engine/TaskManager.h"
#include "platform/AppPaths.h"
#include "platform/IniFile.h"
#include "platform/SecretStore.h"
#include "platform/Ticks.h"
#include "session/NetUtilsEx.h"
#include "session/ServerAddrManager.h"
#include "share/ShareFileManagerClass.h"
#include "sources/CurlEasy.h"
#include "sources/FileFunc.h"
#include "sources/FtpClass.h"
#include "sources/NimboDiskOrder.h"
#include "sources/ResolveUrlClass.h"
#include "upload/FtpUpTaskManager.h"
#include "upload/LoginThread.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace ravix {

void TDM::ShareFinishedFile(const std::string& path, const TSHA1Digest& fullHash, std::int64_t size) {
    if (TShareFilesManager* share = ShareManager(); share != nullptr) {
        share->AddShareFile(path, &fullHash, size);
    }
}

std::int64_t TDM::GetOnlineSeconds(TDateTime& now) const {
    return AppState().OnlineSeconds(now);
}

TTempFileList* TDM::TempFileList() {
    return tempFileListPtr_.load();
}

void TDM::UDPClientUDPClientRead(TUDPWorkThread& /*sender*/, TRecvData& recvData) {
    if (recvData.Data == nullptr || recvData.DataLength < 4) {
        return;
    }
    const std::span<const std::byte> payload(recvData.Data, static_cast<std::size_t>(recvData.DataLength));
    const auto code = static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(payload[0]) |
                                                 (std::to_integer<std::uint16_t>(payload[1]) << 8));
    switch (code) {
    case CMD_FILE_QUERY_EX:
        if (recvData.DataLength < 307 || (recvData.Sequence & 0xFF00U) != 0) {
            return;
        }
        break;
    case 17:
    case 18:
    case 19:
    case 21:
    case 23:
    case 25:
    case 27:
    case 31:
    case 32:
    case 36:
        break;
    case CMD_ANNOUNCE_RESULT:
        // Only the share servers answer announcements.
        if (TShareFilesManager* share = ShareManager(); share != nullptr) {
            if (const TServerAddrManager* book = AddrManager();
                book != nullptr &&
                book->IsGroupServer(kShareServerGroup, recvData.PeerIP, recvData.PeerPort)) {
                share->HandleAnnounceResult(payload);
            }
        }
        return;
    case CMD_SERVER_NOTICE:
    case CMD_SERVER_PING:
        // The session takes them only from a group-0 server of the address book.
        if (TClientSession* session = ClientSession(); session != nullptr) {
            session->HandleServerMessage(recvData);
        }
        return;
    default:
        return;
    }
    taskManager_->ProcessPeerCommand(code, recvData.PeerPort, recvData.PeerIP, payload);
}

void TDM::UDPClientUDPClientFTPData(TUDP& /*sender*/, std::span<const std::byte> buffer, std::uint32_t peerIp,
                                    std::uint16_t peerPort) {
    taskManager_->ProcessPeerData(buffer, peerIp, peerPort);
}

void TDM::TaskManagerDownFinish(TTaskManager& /*sender*/, TDownTask& task) {
    RecordFinishedDownload(task);
    // LParam 1 says that Text carries the path.
    AppMessages().Post(WM_TASK_FINISHED, 1, 1, task.Param().DestFileName);
}

void TDM::TaskManagerLocateFile(TTaskManager& /*sender*/, const TSHA1Digest& hash, std::string& fileName,
                                std::int64_t& size) {
    if (TShareFilesManager* share = ShareManager(); share != nullptr) {
        share->LocateFile(hash, fileName, size);
    }
}

bool TDM::TaskManagerUpBTSource(TTaskManager& /*sender*/, const TSHA1Digest& hash) {
    TShareFilesManager* share = ShareManager();
    return share != nullptr && share->UpBTSource(hash);
}

bool TDM::TaskManagerIMLocalFile(TTaskManager& /*sender*/, const std::string& fileName, std::int64_t& size) {
    // A peer names the file: only a shared file, as it was hashed, is ever
    // offered, never any path on the disk.
    TShareFilesManager* share = ShareManager();
    return share != nullptr && share->IsSharedFile(fileName, size);
}

void TDM::TaskManagerDeleteTempFile(TTaskManager& /*sender*/, const std::string& fileName) {
    if (TTempFileList* list = TempFileList(); list != nullptr) {
        list->Add(fileName);
    }
}

bool TDM::TaskManagerUDPSendBuffer(TTaskManager& /*sender*/, std::uint32_t ip, std::uint16_t port,
                                   std::span<const std::byte> buffer, bool encrypt) {
    if (!udpClient_->Active()) {
        return false;
    }
    if (encrypt) {
        return udpClient_->Send(ip, port, buffer, udpClient_->NextSequence(), udpClient_->UserID());
    }
    return udpClient_->SendRaw(ip, port, nullptr, buffer);
}

void TDM::TaskManagerResolvePickCodeError(TTaskManager& /*sender*/, TDownTask& task) {
    // The task is named by its target path: a pointer could outlive the task.
    AppMessages().Post(WM_LOGIN_STATE, 0, 0, task.DestFileNameCopy());
}

void TDM::FTPUpFileManagerUpTaskFinish(TFTPUpFileManager& /*sender*/, TFTPUpTask& task) {
    const TUpTaskInfo info = task.Info();
    if (historyOpen_) {
        // Keyed by the local path: the same file uploaded again updates its row.
        dbManager_->AddUpHistory(info.Param.LocalPath, DigestToHex(info.Param.FileHash), info.Param.FileSize,
                                 info.StartTime, Now(), "", info.AvgSpeed, info.Param.UpType);
    }
    AppMessages().Post(WM_TASK_FINISHED, 2, 1, info.Param.LocalPath);
}

} // namespace ravix
