find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Multimedia
             Network WebSockets DBus Concurrent Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network DBus)
qcoro_enable_coroutines()
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
