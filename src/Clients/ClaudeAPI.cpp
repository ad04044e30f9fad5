#include "Clients/ClaudeAPI.h"

namespace mirelo {

ClaudeAPI::ClaudeAPI(const QString& apiURLString, QString model)
    : m_apiURL(apiURLString)
    , m_model(std::move(model))
{
}

} // namespace mirelo
