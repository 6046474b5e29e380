#pragma once
// Stands where the home screen goes while it is not built yet: it names the
// open logbook and its account and offers the sign-out.

#include "ui/shell/home_context.h"

#include <QWidget>

namespace thalassix {

class HomePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit HomePlaceholder(HomeContext context, QWidget* parent = nullptr);

    const HomeContext& context() const { return context_; }

private:
    HomeContext context_;
};

}  // namespace thalassix
