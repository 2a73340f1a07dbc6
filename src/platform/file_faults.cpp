#include <cstring>

#include "platform/file.h"

namespace qm::platform {

std::string writeFaultText(const WriteResult& result) {
    switch (result.fault) {
    case WriteFault::None: return "";
    case WriteFault::Exists: return "it exists";
    case WriteFault::Folder: return "it is a folder";
    case WriteFault::NotAFile:
        return "it is not a regular file (a device, FIFO or socket), and only a regular file is ever replaced";
    case WriteFault::LinkToNothing: return "it is a symbolic link to nothing";
    case WriteFault::System: break;
    }
    return result.error ? std::strerror(result.error) : "the system refused it";
}

}  // namespace qm::platform
