# The README's commands. `make run` starts the agent; `make test` installs what is missing,
# builds under the sanitizers and passes every test.
PYTHON ?= /usr/bin/python3
TEST_DIR := build/test
REL_DIR := build/release
JOBS ?= $(shell nproc)

.PHONY: deps build build-test test unit e2e run demo bench format clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDREL_TESTS=OFF >/dev/null
	cmake --build $(REL_DIR) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTANDREL_SANITIZE=ON -DTANDREL_BENCH=OFF >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

unit: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

e2e: build-test
	TANDREL_BIN=$(CURDIR)/$(TEST_DIR)/tandrel $(PYTHON) -m pytest -q tests/e2e

test: unit e2e

run: build
	./$(REL_DIR)/tandrel

demo: build
	$(PYTHON) scripts/demo.py $(REL_DIR)/tandrel

bench: build
	./scripts/bench $(REL_DIR) $(ONLY)

format:
	clang-format -i $$(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc')

clean:
	rm -rf build
