// A realistic Node CI workflow shared by the importer's unit and end-to-end tests.
#pragma once

namespace vrk::testing {

inline constexpr const char* kNodeWorkflow = R"yaml(name: Node CI

on:
  push:
    branches: [main]
  pull_request:

permissions:
  contents: read

env:
  NODE_ENV: test

jobs:
  lint:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-node@v4
        with:
          node-version: 20
          cache: npm
      - name: Install
        run: npm ci
      - name: Lint
        run: npm run lint -- --max-warnings=0

  test:
    needs: lint
    runs-on: ubuntu-latest
    strategy:
      matrix:
        node: [18, 20, 22]
    steps:
      - uses: actions/checkout@v4
      - uses: actions/setup-node@v4
        with:
          node-version: ${{ matrix.node }}
      - name: Cache node modules
        uses: actions/cache@v4
        with:
          path: ~/.npm
          key: npm-${{ hashFiles('package-lock.json') }}
      - name: Install
        run: npm ci
      - name: Unit tests
        run: |
          echo "Node ${{ matrix.node }}"
          npm test -- --coverage
          echo "coverage=$(cat coverage/total.txt)" >> $GITHUB_OUTPUT
      - name: Upload coverage
        if: matrix.node == 20
        uses: actions/upload-artifact@v4
        with:
          name: coverage
          path: coverage/

  build:
    needs: [lint, test]
    if: github.event_name == 'push'
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - name: Build
        shell: bash
        working-directory: web
        run: >-
          npm run build
          --if-present
      - name: Report size
        run: |
          echo "Bundle size:"

          du -sh dist
        shell: zsh
)yaml";

}  // namespace vrk::testing
