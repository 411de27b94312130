#pragma once

// The pages the bridge's HTTP server serves at /, built into the program:
// nothing is fetched from anywhere else.

#include <string_view>

// The lab page: HTML, CSS and JavaScript in one document ([web] listen).
extern const std::string_view LabPage;

// A scrape target's landing page, a link to /metrics ([metrics] listen alone).
extern const std::string_view LandingPage;
