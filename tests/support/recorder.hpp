#pragma once

// A ResponseWriter that records the answer, for handler and middleware tests.

#include "http/handler.hpp"

#include <string>

namespace quorvel::support {

class Recorder : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }

    void WriteHeader(int status) override {
        if (wroteHeader)
            return;
        wroteHeader = true;
        Status = status;
        SentHeader = header;
    }

    void Write(std::string_view bytes) override {
        WriteHeader(200);
        Body.append(bytes);
    }

    int Status = 200;         // the status sent, 200 when none was
    http::Header SentHeader;  // the fields as they stood when the status went out
    std::string Body;

private:
    http::Header header;
    bool wroteHeader = false;
};

}  // namespace quorvel::support
