// host_path_name.cpp -- the host spelling of a DOS-form path, for handing it to other programs.
#include "platform/host_state.h"

namespace hako::platform {

std::string host_path(std::string_view dos_path) {
    return host::resolve(dos_path).full;
}

}  // namespace hako::platform
