pipeline {
  environment { A = "x" }
  stages {
    stage("P") { parallel { stage('a') { steps { bat 'a' } } stage('b') { input { message 'ok' } } } }
  }
}
