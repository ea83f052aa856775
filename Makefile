# The two commands of the project (see README.md).
.PHONY: run test build clean
run:
	bash scripts/run.sh $(ARGS)
test:
	bash scripts/test.sh
build:
	bash scripts/deps.sh && bash -c 'source scripts/lib.sh && build_all'
clean:
	rm -rf build
