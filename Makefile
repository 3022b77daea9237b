# zelkor: build, test, demo, bench.
#   make demo   install everything, the package included, and run examples/demo.py
#   make test   install what is missing, build in place, run the whole test suite
PYTHON ?= python3
BUILD  ?= build/dev

.PHONY: deps build test demo bench clean

deps:
	PYTHON=$(PYTHON) tools/install-deps.sh

# In-place build: the extension modules are copied into zelkor/ so the
# tests run against this tree.  Incremental after the first run.
build:
	cmake -S . -B $(BUILD) -G Ninja -DZELKOR_INPLACE=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD)

test: deps build
	$(PYTHON) -m pytest -q

demo: deps
	$(PYTHON) -m pip install -q --no-build-isolation .
	cd examples && $(PYTHON) demo.py

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf build zelkor/*.so
