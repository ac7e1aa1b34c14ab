// A stand-in for the PAC evaluator while the script engine is not in the tree: it runs no
// script, and answers every request with the text of the script's first `return "..."`.

#include <string>

#include "netproxy/pac_evaluator.h"

namespace kestrun::netproxy {

struct PacEvaluator::Child {
    std::string answer;
};

std::unique_ptr<PacEvaluator> PacEvaluator::Start(const PacHostFacts&, std::string&) {
    std::unique_ptr<PacEvaluator> evaluator(new PacEvaluator());
    evaluator->child_ = std::make_unique<Child>();
    return evaluator;
}

std::string PacEvaluator::Load(std::string_view script) {
    if (script.find("FindProxyForURL") == std::string_view::npos) {
        return "the script defines no FindProxyForURL";
    }
    const size_t start = script.find("return \"");
    if (start == std::string_view::npos) return {};
    const size_t end = script.find('"', start + 8);
    child_->answer = std::string(script.substr(start + 8, end - start - 8));
    return {};
}

PacAnswer PacEvaluator::Find(const std::string&, const std::string&) {
    return {child_->answer, ""};
}

PacEvaluator::~PacEvaluator() = default;

}  // namespace kestrun::netproxy
