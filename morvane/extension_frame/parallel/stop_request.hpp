// A question the long loops ask between chunks of their work: whether to
// stop, the work left undone. No interpreter here: the interpreter boundary
// answers it (interpreter_lock.hpp), the loops only ask.
#pragma once

namespace morvane {

class stop_request {
public:
    // True when the loop is to stop. Asked by the thread that runs the loop,
    // outside any thread team or as thread 0 of the team it leads.
    virtual bool stop_requested() noexcept = 0;

protected:
    ~stop_request() = default;
};

}  // namespace morvane
