// Captures the lines that reach spdlog's default logger (where the process logger sends them
// while it has not been initialised) as "[level] message" texts.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture() : m_previous(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
    sink->set_pattern("[%l] %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::info);  // the process logger's own threshold
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(m_previous); }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(m_out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Contains(const std::string& text) const { return m_out.str().find(text) != std::string::npos; }
  void Clear() { m_out.str(""); }

 private:
  std::ostringstream m_out;
  std::shared_ptr<spdlog::logger> m_previous;
};
