# The two commands of the project (see README.md).
.PHONY: run test build dist clean
# MODULE=/path/of/a/native/module.so: the x64 program through the Wine bridge.
run:
	QTM_RUN_MODULE='$(MODULE)' bash scripts/run.sh $(ARGS)
test:
	bash scripts/test.sh
build:
	bash scripts/deps.sh && bash -c 'source scripts/lib.sh && build_all'
# The Windows release files in build/release/ (packaging/dist.sh); signed when
# SIGN_PFX and SIGN_PASS_FILE are given (SIGN_TIMESTAMP_URL adds a time stamp).
dist:
	bash scripts/deps.sh && SIGN_PFX='$(SIGN_PFX)' SIGN_PASS_FILE='$(SIGN_PASS_FILE)' \
	  SIGN_TIMESTAMP_URL='$(SIGN_TIMESTAMP_URL)' bash packaging/dist.sh
clean:
	rm -rf build
