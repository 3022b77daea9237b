# zelkor: build, test, demo, bench.
#   make demo   install everything, the package included, and run examples/demo.py
#   make test   install what is missing, build in place, run the whole test suite
#   make sanitize   the whole test suite again, over modules built with
#               AddressSanitizer and UndefinedBehaviorSanitizer
PYTHON ?= python3
BUILD  ?= build/dev
CXX    ?= c++

# The sanitizer build keeps its modules in a package copy of its own
# (SAN_STAGE/zelkor), so the in-place modules of zelkor/ stay as they are.
SAN_BUILD ?= build/asan
SAN_STAGE := $(SAN_BUILD)/stage
# The interpreter is not instrumented: the runtimes are preloaded, leak
# detection is off (the interpreter's own allocations are never freed).
SAN_ENV = ZELKOR_SANITIZE=1 ASAN_OPTIONS=detect_leaks=0 \
    LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)"

.PHONY: deps build test sanitize demo bench clean

deps:
	PYTHON=$(PYTHON) tools/install-deps.sh

# In-place build: the extension modules are copied into zelkor/ so the
# tests run against this tree.  Incremental after the first run.
build:
	cmake -S . -B $(BUILD) -G Ninja -DZELKOR_INPLACE=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD)

test: deps build
	$(PYTHON) -m pytest -q

# Runs from the package copy, so `import zelkor` finds the instrumented
# modules and never the in-place ones.
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DZELKOR_SANITIZE=ON -DZELKOR_INPLACE=ON \
	  -DZELKOR_INPLACE_DIR=$(CURDIR)/$(SAN_STAGE)/zelkor -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	mkdir -p $(SAN_STAGE)/zelkor
	cd zelkor && find . -name '*.py' -not -path '*/__pycache__/*' -exec cp --parents {} $(CURDIR)/$(SAN_STAGE)/zelkor/ \;
	cmake --build $(SAN_BUILD)
	cd $(SAN_STAGE) && $(SAN_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider --rootdir=$(CURDIR) $(CURDIR)/tests

demo: deps
	$(PYTHON) -m pip install -q --no-build-isolation .
	cd examples && $(PYTHON) demo.py

bench: build
	$(PYTHON) bench/run.py

clean:
	rm -rf build zelkor/*.so zelkor/*/*.so
